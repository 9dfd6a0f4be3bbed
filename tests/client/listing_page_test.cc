// Listing pages as the service could send them, good and bad, byte for byte:
// what the walk makes of each, asset by asset, with every error text and log
// line. The expected transcripts were taken from the DOM reader that came
// before the lean one, so they pin the behaviour both must share.

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/album.h"
#include "client/asset.h"
#include "client/datetime.h"
#include "client/exceptions.h"
#include "client/http_test_support.h"
#include "client/listing_page.h"
#include "client/record.h"
#include "client/session.h"
#include "client/version_size.h"
#include "support/log_capture.h"

namespace zelnor {
namespace {

using testing::FakeOwner;
using testing::LogCapture;
using testing::TestServer;

// One good pair of records; `master_fields` and `asset_fields` are spliced in
// as raw text after the fields every asset has.
std::string pair(const std::string& n, const std::string& master_fields = "",
                 const std::string& asset_fields = "") {
  // The asset record comes first and the master second, so in a page made of pairs the asset of
  // pair i is record 2*i and its master 2*i+1. Spliced fields stand last in their map; one that
  // repeats a name already written, such as filenameEnc, therefore replaces the good value,
  // because the last of a repeated member counts. The two dates are milliseconds: 1500000000000 is
  // 2017-07-14 02:40:00 UTC, and 1500000001500 is one and a half seconds later.
  return R"({"recordName":"A)" + n + R"(","recordType":"CPLAsset","recordChangeTag":"t)" + n +
         R"(","fields":{"masterRef":{"value":{"recordName":"M)" + n +
         R"(","zoneID":{"zoneName":"PrimarySync"}}},"assetDate":{"value":1500000000000},)" +
         R"("addedDate":{"value":1500000001500})" + asset_fields + R"(}},)" +
         R"({"recordName":"M)" + n + R"(","recordType":"CPLMaster","fields":{)" +
         R"("filenameEnc":{"value":"IMG_)" + n + R"(.JPG","type":"STRING"},)" +
         R"("itemType":{"value":"public.jpeg"},)" +
         R"("resOriginalRes":{"value":{"size":12,"downloadURL":"https://e.test/)" + n +
         R"(","fileChecksum":"c)" + n + R"("}},"resOriginalFileType":{"value":"public.jpeg"},)" +
         R"("resOriginalWidth":{"value":4},"resOriginalHeight":{"value":3})" + master_fields + "}}";
}

// The records are pasted in as text and not checked, so a caller can build broken pages with it,
// for example by passing a trailing comma. Twelve characters come before the records and two after
// them, which matters for the error columns in the expected transcripts.
std::string page_of(const std::string& records) { return R"({"records":[)" + records + "]}"; }

// The first type that matches names the error, so the order of the tests counts if one of these
// classes derives from another. The pointer form of dynamic_cast gives null on a mismatch instead
// of throwing. "json" covers parse errors and number overflows alike, as the library derives both
// from one base.
std::string kind_of(const std::exception& error) {
  if (dynamic_cast<const MissingKeyError*>(&error) != nullptr) return "missing";
  if (dynamic_cast<const InvalidValueError*>(&error) != nullptr) return "invalid";
  if (dynamic_cast<const nlohmann::ordered_json::exception*>(&error) != nullptr) return "json";
  // Service errors are told apart by their own class name, so a transcript shows, for instance,
  // TrelvaneServiceNotActivatedException and not just a common kind.
  if (const auto* service = dynamic_cast<const TrelvaneException*>(&error)) {
    return std::string(service->class_name());
  }
  return "other";
}

// Turns a step into text whether it returns or throws, so that a failure can be compared like any
// other value. A step returning "12" gives "12"; one throwing a missing key error for size gives
// "!missing 'size'". Only exceptions derived from std::exception are caught; anything else would
// leave the test.
template <typename Step>
std::string outcome(Step&& step) {
  try {
    return step();
  } catch (const std::exception& error) {
    return "!" + kind_of(error) + " " + error.what();
  }
}

// The records of a page as the service sent them, found the way the walk
// pairs them: masters by name, asset records by the master they name (the
// last one wins). Empty when the page is no JSON map with a list of records.
struct SentRecords {
  // Both maps hold the compact dump of a record. They share one kind of key, the master's name, so
  // a single photo id such as "M1" finds both halves of an asset.
  std::map<std::string, std::string> masters;
  std::map<std::string, std::string> assets;
};

// Builds the reference for the "records" member of a transcript straight from the page text,
// without the code under test. The ordered JSON type keeps members in the order they were sent, so
// its dumps can be compared as plain text with those of the asset.
SentRecords sent_records(const std::string& body) {
  SentRecords sent;
  // With exceptions turned off, a broken page parses to a discarded value. That is no object, so
  // the check below returns empty maps and the test goes on to see what the walk makes of the
  // page.
  const auto page = nlohmann::ordered_json::parse(body, nullptr, false);
  if (!page.is_object() || !page.contains("records") || !page["records"].is_array()) return sent;
  for (const auto& record : page["records"]) {
    // The page is const, and reading a key that is absent from a const object is undefined in this
    // library. Each lookup therefore comes after a contains check, and values that are no maps,
    // such as 7 or null, are passed over first.
    if (!record.is_object() || !record.contains("recordType")) continue;
    if (record["recordType"] == "CPLMaster" && record.contains("recordName") && record["recordName"].is_string()) {
      sent.masters[record["recordName"].get<std::string>()] = record.dump();
    }
    // A pointer lookup answers false when any step of the path is missing or is no map. An asset
    // whose masterRef value is the bare text "M1" is thus left out, like one with no masterRef at
    // all.
    const auto name = nlohmann::ordered_json::json_pointer("/fields/masterRef/value/recordName");
    if (record["recordType"] == "CPLAsset" && record.contains(name) && record[name].is_string()) {
      // Assignment overwrites, which gives the rule that the last one wins: when A7, A1 and A8 all
      // name M1 in that order, the entry for M1 ends up holding A8.
      sent.assets[record[name].get<std::string>()] = record.dump();
    }
  }
  return sent;
}

// Everything the walk and the run read of one asset, on one line.
std::string transcript(const PhotoAsset& photo, const SentRecords& sent) {
  // Members are read one after another and each goes through outcome on its own, so a spoiled
  // field shows as an error in its own place while the rest of the line still shows values.
  std::string out;
  // The separator is added only once something has been written, so the line starts with "id=" and
  // has " | " between members. The step runs while the line is being extended and must not touch
  // it.
  auto member = [&](const char* name, auto&& step) {
    out += (out.empty() ? "" : " | ") + std::string(name) + "=" + outcome(step);
  };
  member("id", [&] { return photo.id(); });
  // A name that is absent is no error and shows as "(none)", which keeps it apart from a name that
  // could not be read, shown with "!invalid".
  member("name", [&] { return photo.calculate_filename().value_or("(none)"); });
  // This is the name for use on disk and can differ from the raw one above. A raw a"b\c/d becomes
  // a_b_c_d, a NUL becomes an underscore, and an asset without a name falls back to its id, as in
  // M1.unknown.
  member("filename", [&] { return photo.filename(); });
  // The size is that of the original rendition only. It can be readable while the versions are
  // not: a rendition without a URL still gives size=12, but makes the versions member an error.
  member("size", [&] { return std::to_string(photo.size()); });
  member("dimensions", [&] {
    // Width and height come from one call, so a fault in either loses both. When the width is a
    // text and the height has no value, the expected error is the one about the width.
    const auto [w, h] = photo.dimensions();
    return std::to_string(w) + "x" + std::to_string(h);
  });
  // An unusable asset date does not throw; it gives 1970-01-01 00:00:00 without an offset. A date
  // really read from the page prints with +00:00, so the fallback can be told from a true time
  // close to the epoch.
  member("date", [&] { return datetime_text(photo.asset_date()); });
  // Unlike the asset date, this one throws when it is missing or unusable. An addedDate of 2, a
  // valid number of milliseconds, prints as 1970-01-01 00:00:00.002000+00:00.
  member("added", [&] { return datetime_text(photo.added_date()); });
  member("type", [&] {
    // The type is empty when neither record nor name settles it. From the cases: an unknown item
    // type with the file name c.mp4 gives MOVIE, a numeric one with a .JPG name gives IMAGE, and
    // an itemType without a value gives "(none)".
    const auto type = photo.item_type();
    return type ? std::string(enum_name(*type)) : std::string("(none)");
  });
  // The extension follows the item type and not the file name: an asset named IMG_1.HEIC with item
  // type public.jpeg shows JPG, and an item type that is not known shows "unknown" even when the
  // name ends in .JPG.
  member("extension", [&] { return photo.item_type_extension(); });
  member("versions", [&] {
    std::string text;
    // The order of the map is part of what is compared: ORIGINAL stands before MEDIUM and THUMB.
    // One bad rendition makes versions() throw, so the whole member becomes an error and the good
    // renditions are not listed.
    for (const auto& [size, version] : photo.versions()) {
      text += std::string(version_size_name(size)) + ":" + std::to_string(version.size) + "," + version.url +
              "," + version.type + "," + version.checksum + ";";
    }
    return text;
  });
  // The records kept for a problem report are the ones the page holds.
  member("records", [&] {
    // Both records are dumped within one step, so an error while rebuilding either would show in
    // the "records" member and nowhere else.
    const std::string master = photo.master_record().dump();
    const std::string asset = photo.asset_record().dump();
    const auto m = sent.masters.find(photo.id());
    const auto a = sent.assets.find(photo.id());
    // Both halves have to be found and to match byte for byte. Only then is the short text used,
    // which keeps the usual transcript line free of two full records.
    if (m != sent.masters.end() && m->second == master && a != sent.assets.end() && a->second == asset) {
      return std::string("as sent");
    }
    // Reached also for a correct asset when the page repeats its master. The first M1 of such a
    // page keeps its own record, IMG_1.JPG, while the map holds the last one, C.JPG, so the
    // expected transcript spells the first one's records out.
    return master + " " + asset;
  });
  return out + "\n";
}

// Serves `body` as the first page and an empty page after it; returns what
// the walk made of it: its log lines, one line per asset, and how it ended.
std::string walk(const std::string& body) {
  // One server for every case; it serves the page of the case under way.
  static std::string page;
  // The socket orders the writes before the reads, but ThreadSanitizer
  // cannot see that.
  static std::mutex page_mutex;
  // Being static, the server and its handler outlive a single call. The handler can name the
  // static page and mutex without capturing them, and sees whatever page the current call has
  // stored.
  static TestServer server;
  // A port of 0 marks the server as not started, so the handler is registered and the server
  // started on the first call only; later calls just swap the page.
  if (server.port() == 0) {
    server.server().Post(".*", [](const httplib::Request& req, httplib::Response& res) {
      // The first filter value of the query is the offset where the page starts. Offset 0 gets the
      // page of the case; any later offset gets an empty list, which lets the walk come to its end
      // instead of reading the same page for ever.
      const bool first = nlohmann::json::parse(req.body)["query"]["filterBy"][0]["fieldValue"]["value"] == 0;
      const std::lock_guard lock(page_mutex);
      res.set_content(first ? page : std::string(R"({"records":[]})"), "application/json");
    });
    server.start();
  }
  {
    // The lock lives in a block of its own because the handler takes the same mutex on the
    // server's thread. Held until the end of the function, it would leave the walk waiting for a
    // reply that the handler could not send.
    const std::lock_guard lock(page_mutex);
    page = body;
  }
  // Owner, session and parameters are declared before the album that is given them, so the album
  // is destroyed first and does not outlast what it was built on.
  FakeOwner owner;
  TrelvaneSession session(owner, nullptr);
  auto params = std::make_shared<const PhotoParams>(PhotoParams{{"dsid", "1"}});
  PhotoAlbum album(params, session, server.url("/db"), "All", "L", "O");
  // Parsed from the same bytes that the server sends, but on a path of its own, so a fault in the
  // reader cannot hide itself in the reference.
  const SentRecords sent = sent_records(body);
  // Capturing starts only here, after the setup, so that lines logged while the session and album
  // are built do not get into the transcript.
  LogCapture capture;
  // Kept outside the step below: if the walk throws after some assets, their lines are still there
  // and only the ending changes to the error.
  std::string assets;
  std::string end = outcome([&] {
    // The call that opens the listing is inside the step as well, so a page refused at once, such
    // as one without "records", ends in "!missing 'records'" whether opening or the first next()
    // raised it.
    auto photos = album.photos();
    while (auto photo = photos.next()) assets += transcript(*photo, sent);
    return std::string("end");
  });
  std::string out;
  // Log lines are put before the assets whatever the order in time was. A transcript therefore
  // pins which lines were logged and their order among themselves, but not at which asset they
  // appeared.
  for (const auto& log : capture.lines()) out += "log " + log.logger + ": " + log.message + "\n";
  return out + assets + end;
}

// Each case is a whole page, sent as these bytes; the transcript lists the
// walk's log lines, then every member of every asset (a value, or "!" with
// the error's kind and text), then how the walk ended.
TEST(ListingPageTest, MalformedPagesGiveTheSameErrors) {
  using namespace std::string_literals;  // expected texts may hold NUL
  // Several expected parse errors name a column, and these follow from the length of this text. It
  // has 571 characters, so page_of(good) has 585: a second document begins at column 586, and
  // after an added comma the closing bracket stands at 585. Any change to the text that pair()
  // writes moves these numbers.
  const std::string good = pair("1");
  // The value sits in a member that no asset reads, so the asset has to come out unharmed. The
  // lean reader already declines 100 levels, as its own test shows, which leaves 3000 levels to
  // the tree reader.
  static const std::string deep = std::string(3000, '[') + std::string(3000, ']');
  // The number cases pin how sizes are converted: 12.7 is cut to 12 and 1E2 is 100, but the text
  // "12" is an error. 18446744073709551615 is the largest unsigned 64-bit value, more than a
  // signed one can hold, and is refused too. A number too big for a double, 1e400, fails the whole
  // page even in an unused member, while 1e-400 is harmless.
  const struct {
    const char* name;
    std::string page;
    std::string expected;
  } cases[] = {
      {"good page", page_of(good + "," + pair("2")),
       "id=M1 | name=IMG_1.JPG | filename=IMG_1.JPG | size=12 | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=IMAGE | extension=JPG | versions=ORIGINAL:12,https://e.test/1,public.jpeg,c1; | records=as sent\n"
       "id=M2 | name=IMG_2.JPG | filename=IMG_2.JPG | size=12 | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=IMAGE | extension=JPG | versions=ORIGINAL:12,https://e.test/2,public.jpeg,c2; | records=as sent\n"
       "end"},
      // Wrong types and missing keys, one asset spoiled, the next one fine.
      {"file name a number", page_of(pair("1", R"(,"filenameEnc":{"value":5,"type":"STRING"})") + "," + pair("2")),
       "id=M1 | name=!invalid Invalid Input (Parsing filenameEnc): {\"value\":5,\"type\":\"STRING\"} | filename=!invalid Invalid Input (Parsing filenameEnc): {\"value\":5,\"type\":\"STRING\"} | size=12 | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=IMAGE | extension=JPG | versions=ORIGINAL:12,https://e.test/1,public.jpeg,c1; | records=as sent\n"
       "id=M2 | name=IMG_2.JPG | filename=IMG_2.JPG | size=12 | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=IMAGE | extension=JPG | versions=ORIGINAL:12,https://e.test/2,public.jpeg,c2; | records=as sent\n"
       "end"},
      {"file name encoding unknown", page_of(pair("1", R"(,"filenameEnc":{"value":"x","type":"ROT13"})")),
       "id=M1 | name=!invalid Invalid Input (Parsing filenameEnc type): {\"value\":\"x\",\"type\":\"ROT13\"} | filename=!invalid Invalid Input (Parsing filenameEnc type): {\"value\":\"x\",\"type\":\"ROT13\"} | size=12 | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=IMAGE | extension=JPG | versions=ORIGINAL:12,https://e.test/1,public.jpeg,c1; | records=as sent\n"
       "end"},
      {"file name encoding missing", page_of(pair("1", R"(,"filenameEnc":{"value":"x"})")),
       "id=M1 | name=!invalid Invalid Input (Parsing filenameEnc type): {\"value\":\"x\"} | filename=!invalid Invalid Input (Parsing filenameEnc type): {\"value\":\"x\"} | size=12 | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=IMAGE | extension=JPG | versions=ORIGINAL:12,https://e.test/1,public.jpeg,c1; | records=as sent\n"
       "end"},
      {"file name not base64", page_of(pair("1", R"(,"filenameEnc":{"value":"@@@","type":"ENCRYPTED_BYTES"})")),
       "id=M1 | name=!invalid Invalid Input (Parsing filenameEnc): {\"value\":\"@@@\",\"type\":\"ENCRYPTED_BYTES\"} | filename=!invalid Invalid Input (Parsing filenameEnc): {\"value\":\"@@@\",\"type\":\"ENCRYPTED_BYTES\"} | size=12 | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=IMAGE | extension=JPG | versions=ORIGINAL:12,https://e.test/1,public.jpeg,c1; | records=as sent\n"
       "end"},
      {"file name base64", page_of(pair("1", R"(,"filenameEnc":{"value":"SU1HXzEuSEVJQw==","type":"ENCRYPTED_BYTES"})")),
       "id=M1 | name=IMG_1.HEIC | filename=IMG_1.HEIC | size=12 | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=IMAGE | extension=JPG | versions=ORIGINAL:12,https://e.test/1,public.jpeg,c1; | records=as sent\n"
       "end"},
      {"file name not UTF-8", page_of(pair("1", R"(,"filenameEnc":{"value":"/w==","type":"ENCRYPTED_BYTES"})")),
       "id=M1 | name=!invalid Invalid Input (Parsing filenameEnc): {\"value\":\"/w==\",\"type\":\"ENCRYPTED_BYTES\"} | filename=!invalid Invalid Input (Parsing filenameEnc): {\"value\":\"/w==\",\"type\":\"ENCRYPTED_BYTES\"} | size=12 | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=IMAGE | extension=JPG | versions=ORIGINAL:12,https://e.test/1,public.jpeg,c1; | records=as sent\n"
       "end"},
      {"file name field a list", page_of(pair("1", R"(,"filenameEnc":[1])")),
       "id=M1 | name=!invalid Invalid Input (Parsing filenameEnc type): [1] | filename=!invalid Invalid Input (Parsing filenameEnc type): [1] | size=12 | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=IMAGE | extension=JPG | versions=ORIGINAL:12,https://e.test/1,public.jpeg,c1; | records=as sent\n"
       "end"},
      {"item type a number", page_of(pair("1", R"(,"itemType":{"value":5})")),
       "id=M1 | name=IMG_1.JPG | filename=IMG_1.JPG | size=12 | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=IMAGE | extension=unknown | versions=ORIGINAL:12,https://e.test/1,public.jpeg,c1; | records=as sent\n"
       "end"},
      {"item type unknown, movie name", page_of(pair("1", R"(,"itemType":{"value":"public.mpeg-4"},"filenameEnc":{"value":"c.mp4","type":"STRING"},"resVidMedRes":{"value":{"size":3,"downloadURL":"https://e.test/m","fileChecksum":"m"}},"resVidMedFileType":{"value":"public.mpeg-4"})")),
       "id=M1 | name=c.mp4 | filename=c.mp4 | size=12 | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=MOVIE | extension=unknown | versions=ORIGINAL:12,https://e.test/1,public.jpeg,c1;MEDIUM:3,https://e.test/m,public.mpeg-4,m; | records=as sent\n"
       "end"},
      {"item type without value", page_of(pair("1", R"(,"itemType":{"type":"STRING"})")),
       "id=M1 | name=IMG_1.JPG | filename=IMG_1.JPG | size=12 | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=(none) | extension=unknown | versions=ORIGINAL:12,https://e.test/1,public.jpeg,c1; | records=as sent\n"
       "end"},
      {"rendition a text", page_of(pair("1", R"(,"resOriginalRes":{"value":"big"})")),
       "id=M1 | name=IMG_1.JPG | filename=IMG_1.JPG | size=!missing 'size' | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=IMAGE | extension=JPG | versions=!missing 'size' | records=as sent\n"
       "end"},
      {"rendition null", page_of(pair("1", R"(,"resOriginalRes":{"value":null})")),
       "id=M1 | name=IMG_1.JPG | filename=IMG_1.JPG | size=!missing 'size' | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=IMAGE | extension=JPG | versions=!invalid Expected resOriginalRes, but missing it | records=as sent\n"
       "end"},
      {"rendition without URL", page_of(pair("1", R"(,"resOriginalRes":{"value":{"size":12,"fileChecksum":"c"}})")),
       "id=M1 | name=IMG_1.JPG | filename=IMG_1.JPG | size=12 | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=IMAGE | extension=JPG | versions=!missing 'downloadURL' | records=as sent\n"
       "end"},
      {"file type missing", page_of(pair("1", R"(,"resJPEGMedRes":{"value":{"size":1,"downloadURL":"https://e.test/j","fileChecksum":"j"}})")),
       "id=M1 | name=IMG_1.JPG | filename=IMG_1.JPG | size=12 | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=IMAGE | extension=JPG | versions=!invalid Expected resJPEGMedFileType, but missing it | records=as sent\n"
       "end"},
      {"file type empty", page_of(pair("1", R"(,"resJPEGMedRes":{"value":{"size":1,"downloadURL":"https://e.test/j","fileChecksum":"j"}},"resJPEGMedFileType":{"value":""})")),
       "id=M1 | name=IMG_1.JPG | filename=IMG_1.JPG | size=12 | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=IMAGE | extension=JPG | versions=!invalid Expected resJPEGMedFileType, but missing it | records=as sent\n"
       "end"},
      {"rendition in both records", page_of(pair("1", R"(,"resJPEGThumbRes":{"value":{"size":1,"downloadURL":"https://e.test/mt","fileChecksum":"mt"}},"resJPEGThumbFileType":{"value":"public.jpeg"})",
                                                   R"(,"resJPEGThumbRes":{"value":{"size":2,"downloadURL":"https://e.test/at","fileChecksum":"at"}},"resJPEGThumbFileType":{"value":"public.heic"})")),
       "id=M1 | name=IMG_1.JPG | filename=IMG_1.JPG | size=12 | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=IMAGE | extension=JPG | versions=ORIGINAL:12,https://e.test/1,public.jpeg,c1;THUMB:2,https://e.test/at,public.heic,at; | records=as sent\n"
       "end"},
      {"size a fraction", page_of(pair("1", R"(,"resOriginalRes":{"value":{"size":12.7,"downloadURL":"u","fileChecksum":"c"}})")),
       "id=M1 | name=IMG_1.JPG | filename=IMG_1.JPG | size=12 | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=IMAGE | extension=JPG | versions=ORIGINAL:12,u,public.jpeg,c; | records=as sent\n"
       "end"},
      {"size with exponent", page_of(pair("1", R"(,"resOriginalRes":{"value":{"size":1E2,"downloadURL":"u","fileChecksum":"c"}})")),
       "id=M1 | name=IMG_1.JPG | filename=IMG_1.JPG | size=100 | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=IMAGE | extension=JPG | versions=ORIGINAL:100,u,public.jpeg,c; | records=as sent\n"
       "end"},
      {"size a text", page_of(pair("1", R"(,"resOriginalRes":{"value":{"size":"12","downloadURL":"u","fileChecksum":"c"}})")),
       "id=M1 | name=IMG_1.JPG | filename=IMG_1.JPG | size=!invalid Invalid Input (size): \"12\" | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=IMAGE | extension=JPG | versions=!invalid Invalid Input (size): \"12\" | records=as sent\n"
       "end"},
      {"width a text, height missing", page_of(pair("1", R"(,"resOriginalWidth":{"value":"4"},"resOriginalHeight":{})")),
       "id=M1 | name=IMG_1.JPG | filename=IMG_1.JPG | size=12 | dimensions=!invalid Invalid Input (value): \"4\" | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=IMAGE | extension=JPG | versions=ORIGINAL:12,https://e.test/1,public.jpeg,c1; | records=as sent\n"
       "end"},
      {"asset date a text", page_of(pair("1", "", R"(,"assetDate":{"value":"yesterday"})")),
       "id=M1 | name=IMG_1.JPG | filename=IMG_1.JPG | size=12 | dimensions=4x3 | date=1970-01-01 00:00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=IMAGE | extension=JPG | versions=ORIGINAL:12,https://e.test/1,public.jpeg,c1; | records=as sent\n"
       "end"},
      {"added date missing", page_of(pair("1", "", R"(,"addedDate":null)")),
       "id=M1 | name=IMG_1.JPG | filename=IMG_1.JPG | size=12 | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=!missing 'value' | type=IMAGE | extension=JPG | versions=ORIGINAL:12,https://e.test/1,public.jpeg,c1; | records=as sent\n"
       "end"},
      {"added date a text", page_of(pair("1", "", R"(,"addedDate":{"value":"x"})")),
       "id=M1 | name=IMG_1.JPG | filename=IMG_1.JPG | size=12 | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=!invalid Invalid Input (Parsing addedDate): {\"value\":\"x\"} | type=IMAGE | extension=JPG | versions=ORIGINAL:12,https://e.test/1,public.jpeg,c1; | records=as sent\n"
       "end"},
      {"fields missing", page_of(R"({"recordName":"A1","recordType":"CPLAsset","fields":{"masterRef":{"value":{"recordName":"M1"}}}},{"recordName":"M1","recordType":"CPLMaster"})"),
       "id=M1 | name=!missing 'fields' | filename=!missing 'fields' | size=!missing 'fields' | dimensions=!missing 'fields' | date=1970-01-01 00:00:00 | added=!missing 'addedDate' | type=!missing 'fields' | extension=!missing 'fields' | versions=!missing 'fields' | records=as sent\n"
       "end"},
      {"fields a list", page_of(R"({"recordName":"A1","recordType":"CPLAsset","fields":{"masterRef":{"value":{"recordName":"M1"}}}},{"recordName":"M1","recordType":"CPLMaster","fields":[]})"),
       "id=M1 | name=(none) | filename=M1.unknown | size=!missing 'resOriginalRes' | dimensions=!missing 'resOriginalWidth' | date=1970-01-01 00:00:00 | added=!missing 'addedDate' | type=(none) | extension=unknown | versions= | records=as sent\n"
       "end"},
      {"master name a number", page_of(R"({"recordName":"A1","recordType":"CPLAsset","fields":{"masterRef":{"value":{"recordName":"M1"}}}},{"recordName":1.5,"recordType":"CPLMaster","fields":{}},)" + pair("2")),
       "log trelvane.services.photos: Skipping master record 1.5: its asset record is missing from the listing\n"
       "id=M2 | name=IMG_2.JPG | filename=IMG_2.JPG | size=12 | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=IMAGE | extension=JPG | versions=ORIGINAL:12,https://e.test/2,public.jpeg,c2; | records=as sent\n"
       "end"},
      {"asset names no master", page_of(R"({"recordName":"A1","recordType":"CPLAsset","fields":{"masterRef":{"value":"M1"}}},)" + pair("2")),
       "log trelvane.services.photos: Skipping asset record A1: it names no master record\n"
       "id=M2 | name=IMG_2.JPG | filename=IMG_2.JPG | size=12 | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=IMAGE | extension=JPG | versions=ORIGINAL:12,https://e.test/2,public.jpeg,c2; | records=as sent\n"
       "end"},
      {"record not a map", page_of(R"(7,"x",null,)" + good),
       "id=M1 | name=IMG_1.JPG | filename=IMG_1.JPG | size=12 | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=IMAGE | extension=JPG | versions=ORIGINAL:12,https://e.test/1,public.jpeg,c1; | records=as sent\n"
       "end"},
      {"other record types", page_of(R"({"recordType":"CPLAlbum"},{"recordType":5},)" + good),
       "id=M1 | name=IMG_1.JPG | filename=IMG_1.JPG | size=12 | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=IMAGE | extension=JPG | versions=ORIGINAL:12,https://e.test/1,public.jpeg,c1; | records=as sent\n"
       "end"},
      // Extra and repeated members.
      {"extra members everywhere", R"({"syncToken":"s","moreComing":false,"records":[)" +
                                       pair("1", R"(,"captionEnc":{"value":"aGk=","type":"ENCRYPTED_BYTES"},"x":[1,{"y":null}])",
                                            R"(,"isFavorite":{"value":1})") + R"(],"extra":{"a":[true,false,null,-1.5e-3]}})",
       "id=M1 | name=IMG_1.JPG | filename=IMG_1.JPG | size=12 | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=IMAGE | extension=JPG | versions=ORIGINAL:12,https://e.test/1,public.jpeg,c1; | records=as sent\n"
       "end"},
      {"repeated members, the last counts", page_of(pair("1", R"(,"filenameEnc":{"value":"B.PNG","type":"STRING","type":"STRING"},"itemType":{"value":"public.png"})")),
       "id=M1 | name=B.PNG | filename=B.PNG | size=12 | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=IMAGE | extension=PNG | versions=ORIGINAL:12,https://e.test/1,public.jpeg,c1; | records=as sent\n"
       "end"},
      {"repeated records list", R"({"records":[)" + pair("1") + R"(],"records":[)" + pair("2") + "]}",
       "id=M2 | name=IMG_2.JPG | filename=IMG_2.JPG | size=12 | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=IMAGE | extension=JPG | versions=ORIGINAL:12,https://e.test/2,public.jpeg,c2; | records=as sent\n"
       "end"},
      {"repeated master, repeated asset", page_of(good + "," + pair("1", R"(,"filenameEnc":{"value":"C.JPG","type":"STRING"})")),
       "id=M1 | name=IMG_1.JPG | filename=IMG_1.JPG | size=12 | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=IMAGE | extension=JPG | versions=ORIGINAL:12,https://e.test/1,public.jpeg,c1; | records={\"recordName\":\"M1\",\"recordType\":\"CPLMaster\",\"fields\":{\"filenameEnc\":{\"value\":\"IMG_1.JPG\",\"type\":\"STRING\"},\"itemType\":{\"value\":\"public.jpeg\"},\"resOriginalRes\":{\"value\":{\"size\":12,\"downloadURL\":\"https://e.test/1\",\"fileChecksum\":\"c1\"}},\"resOriginalFileType\":{\"value\":\"public.jpeg\"},\"resOriginalWidth\":{\"value\":4},\"resOriginalHeight\":{\"value\":3}}} {\"recordName\":\"A1\",\"recordType\":\"CPLAsset\",\"recordChangeTag\":\"t1\",\"fields\":{\"masterRef\":{\"value\":{\"recordName\":\"M1\",\"zoneID\":{\"zoneName\":\"PrimarySync\"}}},\"assetDate\":{\"value\":1500000000000},\"addedDate\":{\"value\":1500000001500}}}\n"
       "id=M1 | name=C.JPG | filename=C.JPG | size=12 | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=IMAGE | extension=JPG | versions=ORIGINAL:12,https://e.test/1,public.jpeg,c1; | records=as sent\n"
       "end"},
      {"asset records of one master, the last counts",
       page_of(R"({"recordName":"A7","recordType":"CPLAsset","fields":{"masterRef":{"value":{"recordName":"M1"}},"assetDate":{"value":1400000000000},"addedDate":{"value":1}}},)" +
               pair("2") + "," + pair("1") +
               R"(,{"recordName":"A8","recordType":"CPLAsset","fields":{"masterRef":{"value":{"recordName":"M1"}},"assetDate":{"value":1600000000000},"addedDate":{"value":2}}})" +
               R"(,{"recordName":"A9","recordType":"CPLAsset","fields":{"masterRef":{"value":{"recordName":"M0"}},"assetDate":{"value":1700000000000},"addedDate":{"value":3}}})"),
       "id=M2 | name=IMG_2.JPG | filename=IMG_2.JPG | size=12 | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=IMAGE | extension=JPG | versions=ORIGINAL:12,https://e.test/2,public.jpeg,c2; | records=as sent\n"
       "id=M1 | name=IMG_1.JPG | filename=IMG_1.JPG | size=12 | dimensions=4x3 | date=2020-09-13 12:26:40+00:00 | added=1970-01-01 00:00:00.002000+00:00 | type=IMAGE | extension=JPG | versions=ORIGINAL:12,https://e.test/1,public.jpeg,c1; | records=as sent\n"
       "end"},
      // Texts with escapes and NUL.
      {"escaped texts", page_of(pair("1", R"(,"filenameEnc":{"value":"a\"b\\c\/d\u00e9\ud83d\ude00.JPG","type":"STRING"})")),
       "id=M1 | name=a\"b\\c/d\303\251\360\237\230\200.JPG | filename=a_b_c_d\303\251\360\237\230\200.JPG | size=12 | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=IMAGE | extension=JPG | versions=ORIGINAL:12,https://e.test/1,public.jpeg,c1; | records=as sent\n"
       "end"},
      {"escaped NUL in a name", page_of(pair("1", R"(,"filenameEnc":{"value":"IMG\u0000.JPG","type":"STRING"})")),
       "id=M1 | name=IMG\000.JPG | filename=IMG_.JPG | size=12 | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=IMAGE | extension=JPG | versions=ORIGINAL:12,https://e.test/1,public.jpeg,c1; | records=as sent\n"
       "end"s},
      {"raw NUL in a text", page_of(pair("1", std::string(",\"x\":\"a") + '\0' + "b\"")),
       "log trelvane.services.photos.http: Failed to parse response with JSON mimetype\n"
       "!json [json.exception.parse_error.101] parse error at line 1, column 589: syntax error while parsing value - invalid string: control character U+0000 (NUL) must be escaped to \\u0000; last read: '\"a<U+0000>'"},
      {"lone surrogate", page_of(pair("1", R"(,"x":"\udc00")")),
       "log trelvane.services.photos.http: Failed to parse response with JSON mimetype\n"
       "!json [json.exception.parse_error.101] parse error at line 1, column 593: syntax error while parsing value - invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF; last read: '\"\\udc00'"},
      {"bad escape", page_of(pair("1", R"(,"x":"\q")")),
       "log trelvane.services.photos.http: Failed to parse response with JSON mimetype\n"
       "!json [json.exception.parse_error.101] parse error at line 1, column 589: syntax error while parsing value - invalid string: forbidden character after backslash; last read: '\"\\q'"},
      {"invalid UTF-8", page_of(pair("1", ",\"x\":\"\xff\"")),
       "log trelvane.services.photos.http: Failed to parse response with JSON mimetype\n"
       "!json [json.exception.parse_error.101] parse error at line 1, column 588: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\377'"},
      // Numbers beyond every range.
      {"huge integer", page_of(pair("1", R"(,"x":123456789012345678901234567890)")),
       "id=M1 | name=IMG_1.JPG | filename=IMG_1.JPG | size=12 | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=IMAGE | extension=JPG | versions=ORIGINAL:12,https://e.test/1,public.jpeg,c1; | records=as sent\n"
       "end"},
      {"huge size", page_of(pair("1", R"(,"resOriginalRes":{"value":{"size":18446744073709551615,"downloadURL":"u","fileChecksum":"c"}})")),
       "id=M1 | name=IMG_1.JPG | filename=IMG_1.JPG | size=!invalid Invalid Input (size): 18446744073709551615 | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=IMAGE | extension=JPG | versions=!invalid Invalid Input (size): 18446744073709551615 | records=as sent\n"
       "end"},
      {"size beyond every integer", page_of(pair("1", R"(,"resOriginalRes":{"value":{"size":123456789012345678901234567890,"downloadURL":"u","fileChecksum":"c"}})")),
       "id=M1 | name=IMG_1.JPG | filename=IMG_1.JPG | size=!invalid Invalid Input (size): 1.2345678901234568e+29 | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=IMAGE | extension=JPG | versions=!invalid Invalid Input (size): 1.2345678901234568e+29 | records=as sent\n"
       "end"},
      {"number overflow", page_of(pair("1", R"(,"x":1e400)")),
       "log trelvane.services.photos.http: Failed to parse response with JSON mimetype\n"
       "!json [json.exception.out_of_range.406] number overflow parsing '1e400'"},
      {"date beyond every calendar", page_of(pair("1", "", R"(,"assetDate":{"value":1e300},"addedDate":{"value":-1e300})")),
       "id=M1 | name=IMG_1.JPG | filename=IMG_1.JPG | size=12 | dimensions=4x3 | date=1970-01-01 00:00:00 | added=!invalid Invalid Input (Parsing addedDate): {\"value\":-1e+300} | type=IMAGE | extension=JPG | versions=ORIGINAL:12,https://e.test/1,public.jpeg,c1; | records=as sent\n"
       "end"},
      {"tiny number", page_of(pair("1", R"(,"x":1e-400)")),
       "id=M1 | name=IMG_1.JPG | filename=IMG_1.JPG | size=12 | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=IMAGE | extension=JPG | versions=ORIGINAL:12,https://e.test/1,public.jpeg,c1; | records=as sent\n"
       "end"},
      // Broken documents.
      {"truncated", page_of(good).substr(0, 200),
       "log trelvane.services.photos.http: Failed to parse response with JSON mimetype\n"
       "!json [json.exception.parse_error.101] parse error at line 1, column 201: syntax error while parsing object - unexpected end of input; expected '}'"},
      {"empty", "",
       "log trelvane.services.photos.http: Failed to parse response with JSON mimetype\n"
       "!json [json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"trailing text", page_of(good) + " x",
       "log trelvane.services.photos.http: Failed to parse response with JSON mimetype\n"
       "!json [json.exception.parse_error.101] parse error at line 1, column 587: syntax error while parsing value - invalid literal; last read: '3}}}]} x'; expected end of input"},
      {"two documents", page_of(good) + "{}",
       "log trelvane.services.photos.http: Failed to parse response with JSON mimetype\n"
       "!json [json.exception.parse_error.101] parse error at line 1, column 586: syntax error while parsing value - unexpected '{'; expected end of input"},
      {"byte order mark", "\xef\xbb\xbf" + page_of(good),
       "id=M1 | name=IMG_1.JPG | filename=IMG_1.JPG | size=12 | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=IMAGE | extension=JPG | versions=ORIGINAL:12,https://e.test/1,public.jpeg,c1; | records=as sent\n"
       "end"},
      {"not a map", "[]",
       "!missing 'records'"},
      {"records not a list", R"({"records":{}})",
       "!missing 'records'"},
      {"no records", R"({"x":1})",
       "!missing 'records'"},
      {"deep nesting", page_of(pair("1", R"(,"x":)" + deep)),
       "id=M1 | name=IMG_1.JPG | filename=IMG_1.JPG | size=12 | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=IMAGE | extension=JPG | versions=ORIGINAL:12,https://e.test/1,public.jpeg,c1; | records=as sent\n"
       "end"},
      {"trailing comma", page_of(good + ","),
       "log trelvane.services.photos.http: Failed to parse response with JSON mimetype\n"
       "!json [json.exception.parse_error.101] parse error at line 1, column 585: syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal"},
      {"literal misspelt", page_of(pair("1", R"(,"x":nul)")),
       "log trelvane.services.photos.http: Failed to parse response with JSON mimetype\n"
       "!json [json.exception.parse_error.101] parse error at line 1, column 590: syntax error while parsing value - invalid literal; last read: '\"x\":nul}'"},
      {"error reply", R"({"hasError":true,"service_errors":[{"code":"ZONE_NOT_FOUND","message":"gone"}],"records":[]})",
       "log trelvane.session: Apple iCloud setup is not complete. Please log into https://www.icloud.com/ to manually finish setting up your iCloud service (ZONE_NOT_FOUND)\n"
       "!TrelvaneServiceNotActivatedException Apple iCloud setup is not complete. Please log into https://www.icloud.com/ to manually finish setting up your iCloud service (ZONE_NOT_FOUND)"},
      {"failure reply", R"({"success":false,"reason":"busy","records":[]})",
       "log trelvane.session: busy (Unknown)\n"
       "!TrelvaneAPIResponseException busy (Unknown)"},
      {"success member", R"({"success":true,"records":[)" + good + "]}",
       "id=M1 | name=IMG_1.JPG | filename=IMG_1.JPG | size=12 | dimensions=4x3 | date=2017-07-14 02:40:00+00:00 | added=2017-07-14 02:40:01.500000+00:00 | type=IMAGE | extension=JPG | versions=ORIGINAL:12,https://e.test/1,public.jpeg,c1; | records=as sent\n"
       "end"},
  };
  // Cases share the one server but are otherwise separate, since each walk stores its own page and
  // builds its own session and album.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch; the trace above
    // tells which page it was.
    EXPECT_EQ(walk(c.page), c.expected);
  }
}

// The lean reader takes only pages it reads exactly as the tree reader would;
// it hands every other page back untouched, for the tree reader to decide.
TEST(ListingPageTest, LeanReaderTakesOnlyPagesItCanVouchFor) {
  // Nearly all of the pages below are built around this one good pair, so a refusal can be put
  // down to the single thing the case changes.
  const std::string good = pair("1");
  // "taken" says whether the lean reader should accept the page, which is a narrower question than
  // whether it is valid. A byte order mark, 100 nested lists, a top-level "success" and an integer
  // beyond 64 bits are all readable by the tree reader and still declined here. Odd values within
  // a record, such as a list for filenameEnc, do not stop a page from being taken, because they
  // concern one asset only.
  const struct {
    const char* name;
    std::string page;
    bool taken;
  } cases[] = {
      {"good page", page_of(good), true},
      {"extra members", R"({"syncToken":"s","records":[)" + good + R"(],"x":[1.5e-3,null,true]})", true},
      {"odd member values", page_of(pair("1", R"(,"filenameEnc":[1],"resOriginalRes":{"value":"x"})")), true},
      {"tiny number", page_of(pair("1", R"(,"x":1e-400)")), true},
      {"number beyond every integer", page_of(pair("1", R"(,"x":123456789012345678901234567890)")), false},
      {"number overflow", page_of(pair("1", R"(,"x":1e400)")), false},
      {"byte order mark", "\xef\xbb\xbf" + page_of(good), false},
      {"deep nesting", page_of(pair("1", R"(,"x":)" + std::string(100, '[') + std::string(100, ']'))), false},
      {"trailing text", page_of(good) + " x", false},
      {"truncated", page_of(good).substr(0, 100), false},
      {"lone surrogate", page_of(pair("1", R"(,"x":"\udc00")")), false},
      {"literal misspelt", page_of(pair("1", R"(,"x":nul)")), false},
      {"error member", R"({"success":true,"records":[]})", false},
      {"records not a list", R"({"records":{}})", false},
      {"name not a text", page_of(R"({"recordName":5,"recordType":"CPLMaster","fields":{}})"), false},
      // Each value is parsed on its own; what lies between them is the reader's to check.
      {"white space everywhere", " \r\n\t{ \"records\" :\n[ " + pair("1") + " ,\t" + pair("2") + " ] ,\"x\" : 1 } \n", true},
      {"texts holding quotes and brackets", page_of(pair("1", R"(,"x":"a\"]}\\","y":["]\\\"[",{"}":"{"}])")), true},
      {"key escaped", R"({"\u0072ecords":[)" + good + "]}", true},
      {"empty map", "{}", false},
      {"colon missing", R"({"records"[)" + good + "]}", false},
      {"comma missing between records", page_of(pair("1") + pair("2")), false},
      {"comma missing between members", R"({"x":1 "records":[)" + good + "]}", false},
      {"comma before the end", R"({"records":[)" + good + "],}", false},
      {"record list ends early", R"({"records":[)" + good + "}", false},
      {"brackets that do not pair", page_of(pair("1", R"(,"x":[1})")), false},
      {"key not a text", R"({5:1,"records":[)" + good + "]}", false},
      {"key not one text", R"({"re" "cords":[)" + good + "]}", false},
      {"white space JSON does not know", "{\f\"records\":[" + good + "]}", false},
      {"text never ends", R"({"records":[)" + good + R"(],"x":"a\")", false},
      {"value missing", R"({"x":,"records":[)" + good + "]}", false},
      {"bad value outside the records", R"({"x":[tru],"records":[)" + good + "]}", false},
      {"bad element between records", R"({"records":[)" + good + ",01," + pair("2") + "]}", false},
      {"control character in a key", "{\"rec\x01\":1,\"records\":[" + good + "]}", false},
  };
  // Most of the broken pages differ from a good one by a character or two between values, for
  // example a missing colon or comma. Such a fault would go unseen if only the values themselves
  // were checked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader gets a copy, because the checks below still need the page as it was sent,
    // whichever way the reader decides.
    std::string body = c.page;
    const auto page = listing::read_page(body);
    // Compared as a yes or no first, so that a wrong verdict is reported in both directions: a bad
    // page taken and a good one declined.
    EXPECT_EQ(page != nullptr, c.taken);
    // The tree reader's judgement: a page taken is valid JSON.
    EXPECT_TRUE(!c.taken || nlohmann::ordered_json::accept(c.page));
    // Branches on what the reader did and not on what the case expected. A page wrongly declined
    // then leads to the else branch and not to a null pointer.
    if (page) {
      // A page that is taken holds the complete text unchanged, since the raw text of its records
      // is cut out of it later.
      EXPECT_EQ(page->body, c.page);
      // This has to stop the test, because back() on an empty list is undefined. It also means
      // that a page marked as taken in this table must contain at least one record.
      ASSERT_FALSE(page->records.empty());
      // The last record is the telling one: its position is right only if everything before it was
      // measured correctly, including white space and brackets inside texts. Both sides are
      // parsed, so they are compared as values.
      EXPECT_EQ(nlohmann::ordered_json::parse(page->raw(page->records.back())),
                nlohmann::ordered_json::parse(c.page)["records"].back());
    } else {
      // A declined page must be left as it was, because the tree reader parses this same text next
      // and its error messages quote columns and bytes.
      EXPECT_EQ(body, c.page);
    }
  }
}

// The zone's change token is read from the top level only, as sent.
TEST(ListingPageTest, KeepsTheTopLevelSyncToken) {
  // The same good pair is in every page, so that the reader takes all of them and only the place
  // and kind of the token differ.
  const std::string good = pair("1");
  // An empty token in the table stands for "no token". The last case puts a member of the same
  // name inside a record's fields, which a reader that searched the text for the key without
  // minding the depth would pick up.
  const struct {
    const char* name;
    std::string page;
    std::string token;
  } cases[] = {
      {"before the records", R"({"syncToken":"AQA==","records":[)" + good + "]}", "AQA=="},
      {"after the records", R"({"records":[)" + good + R"(],"syncToken":"t2"})", "t2"},
      {"none", page_of(good), ""},
      {"not a text", R"({"records":[)" + good + R"(],"syncToken":7})", ""},
      {"repeated", R"({"syncToken":"old","records":[)" + good + R"(],"syncToken":"new"})", "new"},
      {"inside a record only", page_of(pair("1", R"(,"syncToken":{"value":"no"})")), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = c.page;
    const auto page = listing::read_page(body);
    // Stops the test here, as the next lines use the page. A token that is not a text, like 7,
    // must not make the reader decline the page either.
    ASSERT_NE(page, nullptr);
    // For a repeated member the later value counts, so "old" followed by "new" gives "new", the
    // same rule as for the members of a record.
    EXPECT_EQ(page->sync_token.value_or(""), c.token);
    // Needed beside the line above, where an absent token and an empty one look alike. This tells
    // them apart: a case without a token must have no value at all.
    EXPECT_EQ(page->sync_token.has_value(), !c.token.empty());
  }
}

// A record's own text (what a problem report and a sidecar are made from)
// is its own, also when the list holds other values between records or the
// page repeats "records" (the last counts, as in the tree).
TEST(ListingPageTest, EachRecordsTextIsItsOwn) {
  // Both pages must come down to these four records, in this order, however they wrap them.
  const std::string expected = "[" + pair("1") + "," + pair("2") + "]";
  // The first page lists eight elements, of which 5, null, "x" and the empty list are no records,
  // so four remain. The second sends six records in two lists, and the two of pair 9 must vanish
  // with the list that is replaced.
  const struct {
    const char* name;
    std::string page;
  } cases[] = {
      {"values between records", R"({"records":[5,)" + pair("1") + R"(,null,"x",[],)" + pair("2") + "]}"},
      {"repeated records", R"({"records":[)" + pair("9") + R"(],"records":[)" + pair("1") + "," + pair("2") + "]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = c.page;
    const auto page = listing::read_page(body);
    ASSERT_NE(page, nullptr);
    const auto records = nlohmann::ordered_json::parse(expected);
    // The count is checked before the loop and stops the test, since the loop uses the same index
    // for both lists. A stray value kept as a record, or a record of the first list left over,
    // fails here.
    ASSERT_EQ(page->records.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      // Every record is compared, not just the last. If skipped values shifted the positions, a
      // record's text would begin or end inside its neighbour and fail to parse or differ.
      EXPECT_EQ(nlohmann::ordered_json::parse(page->raw(page->records[i])), records[i]) << i;
    }
  }
}

// The names a plan keeps of an asset come from the lean records without a
// tree, and are the tree's: unescaped, the last of a repeated member, empty
// when missing.
TEST(ListingPageTest, RecordNamesAreTheTreeReadersOnes) {
  const std::string good = pair("1");
  // Changes the first occurrence only, so the text searched for has to be unique or come first. A
  // text that does not occur makes find return npos and replace throw, so a case that no longer
  // fits pair() fails loudly instead of testing an unchanged record.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const struct {
    const char* name;
    std::string records;
  } cases[] = {
      {"plain", good},
      {"escaped", replaced(R"("recordName":"A1")", R"("recordName":"A\u00e9\"1\\")")},
      {"repeated", replaced(R"("recordName":"A1")", R"("recordName":"A1","recordName":"B1")")},
      {"missing", replaced(R"("recordName":"A1",)", "")},
      {"master repeated", replaced(R"("recordName":"M1","recordType")", R"("recordName":"X","recordName":"M1","recordType")")},
      // Keys are read where they stand unless they hold an escape.
      {"escaped keys", replaced(R"("filenameEnc":{"value":"IMG_1.JPG")", R"("filenam\u0065Enc":{"\u0076alue":"K\/1.JPG")")},
      {"key like a name", replaced(R"("filenameEnc":{"value":"IMG_1.JPG")", R"("filenameEnc\\":{"value":"K.JPG"},"filenameEnc":{"value":"IMG_1.JPG")")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = page_of(c.records);
    const auto page = listing::read_page(body);
    // If the lean reader declined one of these pages there would be nothing to compare, so that
    // counts as a failure of the case.
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(page->records.size(), 2u);
    // The master goes first and the asset second, the reverse of their order in the page. The
    // indices are fixed because the page holds exactly the one pair, as checked just above.
    const PhotoAsset lean(page, page->records[1], page->records[0]);
    // Parsed from the text the page holds and not from the string given to the reader. The list is
    // copied out by value: a reference into the parsed document would dangle, as that document is
    // gone at the end of the statement.
    const auto records = nlohmann::ordered_json::parse(page->body)["records"];
    const PhotoAsset tree(records[1], records[0]);
    // For the "missing" case both sides are empty. Comparing with the tree and not with a fixed
    // text lets one line serve every case.
    EXPECT_EQ(lean.asset_name(), tree.asset_name());
    EXPECT_EQ(lean.master_name(), tree.master_name());
    // Ties the two together: the id by which an asset is known is its master's name, here once
    // from the lean reader and once from the tree.
    EXPECT_EQ(lean.master_name(), tree.id());
    EXPECT_EQ(lean.filename(), tree.filename());
  }
}

// Plans and download jobs keep copies of an asset's versions after the asset
// and its page are gone, on other threads too: each copy keeps its texts.
TEST(ListingPageTest, VersionsOutliveTheirAssetAndPage) {
  std::string body = page_of(pair("1", R"(,"resJPEGMedRes":{"value":{"size":5,"downloadURL":"https://e.test/m\u00e9d","fileChecksum":"m\/1"}},"resJPEGMedFileType":{"value":"public.heic"})"));
  auto page = listing::read_page(body);
  ASSERT_NE(page, nullptr);
  auto photo = std::make_unique<PhotoAsset>(page, page->records[1], page->records[0]);
  // The test gives up its own hold on the page first, so the versions below are read through an
  // asset that can no longer count on the caller to keep the page alive.
  page.reset();
  // Copies of both kinds are taken, the whole map and a single version, since either could depend
  // on something that ends with the asset.
  const VersionMap versions = photo->versions();
  const AssetVersion medium = *photo->versions().find(AssetVersionSize::MEDIUM);
  // From here neither asset nor page is held by the test; whatever the copies need, they have to
  // keep alive themselves.
  photo.reset();
  std::string seen;
  // The thread gets its own copy of the map, captured by value, and destroys it when it ends. The
  // join follows at once, so "seen" is complete and can be read without a lock.
  std::thread([&, copy = versions] {
    for (const auto& [size, version] : copy) {
      seen += std::to_string(version.size) + "," + version.url + "," + version.type + "," + version.checksum + ";";
    }
  }).join();
  // The literal is split after \xa9 because a hex escape takes in every hex digit that follows,
  // and the "d" of the URL would be read as part of it.
  EXPECT_EQ(seen, "12,https://e.test/1,public.jpeg,c1;5,https://e.test/m\xc3\xa9" "d,public.heic,m/1;");
  EXPECT_EQ(medium, (AssetVersion{5, "https://e.test/m\xc3\xa9" "d", "public.heic", "m/1"}));
  // Read once more after the thread has ended and its copy is gone, so the end of one copy must
  // not have harmed the texts of another.
  EXPECT_EQ(medium.checksum, "m/1");
}

// The texts a page keeps for its assets stay theirs however many there are
// and however long one is (a text longer than the blocks they are kept in).
TEST(ListingPageTest, TextsKeepTheirValuesHoweverManyAndLong) {
  // Adds a second rendition with a URL of about the given length, while the other fields of the
  // pair stay short. Long and short texts are thereby mixed in every record.
  const auto long_url = [](std::size_t length) {
    return R"(,"resJPEGMedRes":{"value":{"size":5,"downloadURL":"https://e.test/)" + std::string(length, 'u') +
           R"(","fileChecksum":"m"}},"resJPEGMedFileType":{"value":"public.heic"})";
  };
  // The lengths are of use only in relation to the sizes the reader works with inside, as the case
  // names tell. If those sizes change, the lengths need choosing again, or the cases pass without
  // reaching the paths they are meant for.
  const struct {
    const char* name;
    std::size_t pairs;
    std::size_t url_length;
  } cases[] = {{"many short", 400, 10},
               {"one longer than a block", 3, 40000},
               {"records larger than the parser keeps", 3, 100000},
               {"several near a block", 20, 9000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string records;
    for (std::size_t i = 0; i < c.pairs; ++i) {
      // Each URL is one character longer than the one before, for instance 40000, 40001 and 40002
      // letters, so a text handed to the wrong asset differs from the expected one.
      records += (i > 0 ? "," : "") + pair(std::to_string(i), long_url(c.url_length + i));
    }
    std::string body = page_of(records);
    const auto page = listing::read_page(body);
    ASSERT_NE(page, nullptr);
    // Two records for each pair; the loop below relies on it when it works out the indices.
    ASSERT_EQ(page->records.size(), 2 * c.pairs);
    const auto tree = nlohmann::ordered_json::parse(page->body)["records"];
    for (std::size_t i = 0; i < c.pairs; ++i) {
      // For i = 1 these are record 3, the master, and record 2, its asset. No asset is built until
      // the whole page has been read, so the first texts are checked after all the later ones were
      // stored and must not have been moved or overwritten by them.
      const PhotoAsset lean(page, page->records[2 * i + 1], page->records[2 * i]);
      const PhotoAsset expected(tree[2 * i + 1], tree[2 * i]);
      EXPECT_EQ(lean.master_name(), expected.master_name()) << i;
      EXPECT_EQ(lean.filename(), expected.filename()) << i;
      // This is the check that covers the long URLs; the names above cover the short texts stored
      // around them.
      EXPECT_EQ(lean.versions(), expected.versions()) << i;
    }
  }
}

// Workers that fetch pages side by side read them through one reader: each
// gets its own page, whole.
TEST(ListingPageTest, ThreadsSharingAReaderEachGetTheirOwnPages) {
  // One reader is used by all threads at once and without a lock here, so whatever it keeps
  // between pages has to be guarded by the reader itself.
  listing::PageReader reader;
  constexpr int THREADS = 4;
  constexpr int PAGES = 40;
  // One slot for each thread, made before any thread starts. A thread writes to its own slot only,
  // and the vector does not grow meanwhile, so no lock is needed.
  std::vector<std::string> wrong(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // The thread's number is captured by value, since the loop has moved on by the time the thread
    // reads it; the rest is captured by reference and outlives the threads because they are joined
    // below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < PAGES; ++i) {
        // Gives each page a number of its own across the threads: thread 2 at page 5 uses 2005.
        // This holds as long as PAGES stays below 1000, and it is what makes a page that went to
        // the wrong thread visible.
        const std::string n = std::to_string(t * 1000 + i);
        std::string body = page_of(pair(n) + "," + pair(n + "b"));
        const auto page = reader.read(body);
        // Checked before the records are indexed, as a page may be null or short if the reader
        // mixed up two threads. The thread notes the trouble and goes on with its next page.
        if (page == nullptr || page->records.size() != 4) {
          wrong[t] += "page " + n + " not read;";
          continue;
        }
        const PhotoAsset first(page, page->records[1], page->records[0]);
        // The second pair starts at record 2, so its master is record 3.
        const PhotoAsset second(page, page->records[3], page->records[2]);
        // One text is taken from each pair, so that both ends of the page are looked at. For page
        // 2005 the names must be IMG_2005.JPG and M2005b; a text from another thread's page
        // carries another number.
        if (first.filename() != "IMG_" + n + ".JPG" || second.master_name() != "M" + n + "b") {
          wrong[t] += "page " + n + " holds " + first.filename() + ";";
        }
      }
    });
  }
  // All threads must have ended before the slots are read, or the loop below would race with their
  // writes.
  for (auto& thread : threads) thread.join();
  // An empty text means that every page of that thread came back whole; otherwise the failure
  // message lists the pages concerned.
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(wrong[t], "") << t;
}

}  // namespace
}  // namespace zelnor
