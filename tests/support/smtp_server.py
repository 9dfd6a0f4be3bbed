#!/usr/bin/env python3
"""A small SMTP server on loopback for the notification tests.

Speaks EHLO/HELO, STARTTLS (when given a certificate), AUTH PLAIN and
AUTH LOGIN, MAIL, RCPT, DATA, RSET, NOOP and QUIT. Every session that ends
writes one JSON record of what arrived to the output folder, as
session-<n>.json (written under another name first, then renamed, so a
reader never sees half a file). Prints the chosen port on the first line of
standard output. Serves sessions one after another until it is killed or
--max-sessions have ended.
"""

import argparse
import base64
import json
import os
import socket
import ssl
import sys


class Session:
    def __init__(self, conn, args, tls_context):
        self.conn = conn
        self.args = args
        self.tls_context = tls_context
        self.reader = conn.makefile("rb")
        self.record = {
            "ehlo": None,
            "tls": False,
            "auth_mechanism": None,
            "auth_user": None,
            "auth_password": None,
            "mail_from": None,
            "rcpt_to": [],
            "data": None,
            "quit": False,
            "commands": [],
        }

    def send(self, line):
        self.conn.sendall(line.encode("ascii") + b"\r\n")

    def read_line(self):
        line = self.reader.readline()
        if not line:
            return None
        return line.rstrip(b"\r\n").decode("latin-1")

    def ehlo_reply(self):
        lines = ["250-127.0.0.1 greets you"]
        if self.tls_context is not None and not self.record["tls"]:
            lines.append("250-STARTTLS")
        lines.append("250-AUTH PLAIN LOGIN")
        lines.append("250 8BITMIME")
        for line in lines:
            self.send(line)

    def check_login(self, user, password):
        self.record["auth_user"] = user
        self.record["auth_password"] = password
        if user == self.args.user and password == self.args.password:
            self.send("235 2.7.0 Authentication successful")
        else:
            self.send("535 5.7.8 Authentication credentials invalid")

    def auth(self, argument):
        parts = argument.split(" ", 1)
        mechanism = parts[0].upper()
        self.record["auth_mechanism"] = mechanism
        if mechanism == "PLAIN":
            response = parts[1] if len(parts) > 1 else None
            if response is None:
                self.send("334 ")
                response = self.read_line()
            fields = base64.b64decode(response).decode("utf-8").split("\0")
            self.check_login(fields[1], fields[2])
        elif mechanism == "LOGIN":
            if len(parts) > 1:
                user = base64.b64decode(parts[1]).decode("utf-8")
            else:
                self.send("334 " + base64.b64encode(b"Username:").decode())
                user = base64.b64decode(self.read_line()).decode("utf-8")
            self.send("334 " + base64.b64encode(b"Password:").decode())
            password = base64.b64decode(self.read_line()).decode("utf-8")
            self.check_login(user, password)
        else:
            self.send("504 5.5.4 Unrecognized authentication type")

    def data(self):
        self.send("354 End data with <CR><LF>.<CR><LF>")
        body = bytearray()
        while True:
            line = self.reader.readline()
            if not line:
                return
            if line == b".\r\n":
                break
            if line.startswith(b"."):
                line = line[1:]  # undo dot-stuffing
            body += line
        self.record["data"] = body.decode("latin-1")
        self.send("250 2.0.0 Ok: queued")

    def run(self):
        self.send("220 127.0.0.1 ESMTP test server")
        while True:
            line = self.read_line()
            if line is None:
                return
            verb, _, argument = line.partition(" ")
            verb = verb.upper()
            self.record["commands"].append(verb)
            if verb in ("EHLO", "HELO"):
                self.record["ehlo"] = argument
                if verb == "EHLO":
                    self.ehlo_reply()
                else:
                    self.send("250 127.0.0.1")
            elif verb == "STARTTLS" and self.tls_context is not None and not self.record["tls"]:
                self.send("220 2.0.0 Ready to start TLS")
                self.reader.close()
                self.conn = self.tls_context.wrap_socket(self.conn, server_side=True)
                self.reader = self.conn.makefile("rb")
                self.record["tls"] = True
                self.record["ehlo"] = None
            elif verb == "AUTH":
                self.auth(argument)
            elif verb == "MAIL":
                self.record["mail_from"] = argument.split(":", 1)[1].strip().split(" ")[0]
                self.send("250 2.1.0 Ok")
            elif verb == "RCPT":
                self.record["rcpt_to"].append(argument.split(":", 1)[1].strip())
                self.send("250 2.1.5 Ok")
            elif verb == "DATA":
                self.data()
            elif verb in ("RSET", "NOOP"):
                self.send("250 2.0.0 Ok")
            elif verb == "QUIT":
                self.record["quit"] = True
                self.send("221 2.0.0 Bye")
                return
            else:
                self.send("502 5.5.2 Command not recognized")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True, help="folder for the session records")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--max-sessions", type=int, default=0)
    args = parser.parse_args()

    tls_context = None
    if args.cert:
        tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls_context.load_cert_chain(args.cert, args.key)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    print(listener.getsockname()[1], flush=True)

    sessions = 0
    while args.max_sessions == 0 or sessions < args.max_sessions:
        conn, _ = listener.accept()
        conn.settimeout(30)
        session = Session(conn, args, tls_context)
        try:
            session.run()
        except (OSError, ssl.SSLError, ValueError) as error:
            session.record["error"] = str(error)
        finally:
            try:
                session.conn.close()
            except OSError:
                pass
        sessions += 1
        path = os.path.join(args.out, "session-%d.json" % sessions)
        with open(path + ".tmp", "w", encoding="utf-8") as out:
            json.dump(session.record, out)
        os.rename(path + ".tmp", path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
