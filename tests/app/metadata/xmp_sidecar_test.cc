/*
 * Checks how a cloud asset record becomes an XMP sidecar, first in memory and then on disk. The
 * in-memory tests write a record as JSON text, pass it through build_metadata, generate_xml and
 * serialize_xmp, and compare the result with a string put together by hand, so element order and
 * white space count too. The file tests call generate_xmp_file in a fresh temporary directory and
 * look at the bytes, the directory listing and the captured log. Small text helpers build both the
 * input and much of the expected output, so a change of output format touches them as well as the
 * literal texts.
 */
#include "app/metadata/xmp_sidecar.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/settings/version_info.h"
#include "client/log.h"
#include "support/log_capture.h"
#include "support/test_files.h"

namespace zelnor {
namespace {

using testing::read_all;
using testing::write_all;

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Cloud field values, made with Python's base64, zlib (raw DEFLATE) and plistlib.
// "Sunset & <friends>"
constexpr const char* CAPTION = "U3Vuc2V0ICYgPGZyaWVuZHM+";
// "Café \"on\" the pier"
constexpr const char* DESCRIPTION = "Q2Fmw6kgIm9uIiB0aGUgcGllcg==";
// {"metadata": {"orientation": 6, "other": 1}, "adjustments": []}
constexpr const char* ADJUSTMENT_ORIENTATION_6 =
    "q1bKTS1JTEksSVSyUqhWyi/KTM0rSSzJzM8D8s10FJTySzJSi4Bsw1ogJzElq7S4JBeopBgoFB1bCwA=";
// {"metadata": {}}
constexpr const char* ADJUSTMENT_WITHOUT_ORIENTATION = "q1bKTS1JTEksSVSyUqiurQUA";
// {"metadata":  (cut short)
constexpr const char* ADJUSTMENT_BAD_JSON = "q1bKTS1JTEksSVSyUgAA";
// ["beach", "Sommer ☀"] as binary and as XML property list
constexpr const char* KEYWORDS_BINARY =
    "YnBsaXN0MDCiAQJVYmVhY2hoAFMAbwBtAG0AZQByACAmAAgLEQAAAAAAAAEBAAAAAAAAAAMAAAAAAAAAAAAAAAAAAAAi";
// Carries the same two keywords as the binary form, so one expected text can serve both property
// list formats.
constexpr const char* KEYWORDS_XML =
    "PD94bWwgdmVyc2lvbj0iMS4wIiBlbmNvZGluZz0iVVRGLTgiPz4KPCFET0NUWVBFIHBsaXN0IFBVQkxJQyAiLS8vQXBwbGUv"
    "L0RURCBQTElTVCAxLjAvL0VOIiAiaHR0cDovL3d3dy5hcHBsZS5jb20vRFREcy9Qcm9wZXJ0eUxpc3QtMS4wLmR0ZCI+Cjxw"
    "bGlzdCB2ZXJzaW9uPSIxLjAiPgo8YXJyYXk+Cgk8c3RyaW5nPmJlYWNoPC9zdHJpbmc+Cgk8c3RyaW5nPlNvbW1lciDimIA8"
    "L3N0cmluZz4KPC9hcnJheT4KPC9wbGlzdD4K";
// []
constexpr const char* KEYWORDS_EMPTY = "YnBsaXN0MDCgCAAAAAAAAAEBAAAAAAAAAAEAAAAAAAAAAAAAAAAAAAAJ";
// {"a": 1}, a dictionary where a list belongs
constexpr const char* PLIST_DICTIONARY = "YnBsaXN0MDDRAQJRYRABCAsNAAAAAAAAAQEAAAAAAAAAAwAAAAAAAAAAAAAAAAAAAA8=";
// {"alt": 10.0, "lat": 37.7749, "lon": -122.4194, "speed": 1e-05,
//  "timestamp": 2023-05-01 12:34:56.789 UTC}, binary and XML
constexpr const char* LOCATION_BINARY =
    "YnBsaXN0MDDVAQIDBAUGBwgJClNhbHRTbGF0U2xvblVzcGVlZFl0aW1lc3RhbXAjQCQAAAAAAAAjQELjL+xW1dAjwF6a13MY"
    "/FAjPuT4tYjjaPEzQcT/9Lhk/fQIExcbHyUvOEFKUwAAAAAAAAEBAAAAAAAAAAsAAAAAAAAAAAAAAAAAAABc";
// The sidecar prints the time stamp in whole seconds, so this form and the binary one can share
// one expected text.
constexpr const char* LOCATION_XML =
    "PD94bWwgdmVyc2lvbj0iMS4wIiBlbmNvZGluZz0iVVRGLTgiPz4KPCFET0NUWVBFIHBsaXN0IFBVQkxJQyAiLS8vQXBwbGUv"
    "L0RURCBQTElTVCAxLjAvL0VOIiAiaHR0cDovL3d3dy5hcHBsZS5jb20vRFREcy9Qcm9wZXJ0eUxpc3QtMS4wLmR0ZCI+Cjxw"
    "bGlzdCB2ZXJzaW9uPSIxLjAiPgo8ZGljdD4KCTxrZXk+YWx0PC9rZXk+Cgk8cmVhbD4xMC4wPC9yZWFsPgoJPGtleT5sYXQ8"
    "L2tleT4KCTxyZWFsPjM3Ljc3NDk8L3JlYWw+Cgk8a2V5Pmxvbjwva2V5PgoJPHJlYWw+LTEyMi40MTk0PC9yZWFsPgoJPGtl"
    "eT5zcGVlZDwva2V5PgoJPHJlYWw+MWUtMDU8L3JlYWw+Cgk8a2V5PnRpbWVzdGFtcDwva2V5PgoJPGRhdGU+MjAyMy0wNS0w"
    "MVQxMjozNDo1Nlo8L2RhdGU+CjwvZGljdD4KPC9wbGlzdD4K";
// {"alt": -5, "lat": 0.0, "lon": 2.5, "speed": 0, "timestamp": "not a date"}
constexpr const char* LOCATION_ZERO_LATITUDE =
    "YnBsaXN0MDDVAQIDBAUGBwgJClNhbHRTbGF0U2xvblVzcGVlZFl0aW1lc3RhbXAT//////////sjAAAAAAAAAAAjQAQAAAAA"
    "AAAQAFpub3QgYSBkYXRlCBMXGx8lLzhBSkwAAAAAAAABAQAAAAAAAAALAAAAAAAAAAAAAAAAAAAAVw==";

// A std::string rather than a char pointer, because the expected texts join it to string literals
// with +, which does not compile for two pointers.
const std::string RDF_NS = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";

// Built from the same version info as the program, so the expected texts follow a version change
// without edits here.
std::string toolkit() { return fmt::format("zelnor {}+{}", kVersionInfo.version, kVersionInfo.commit_sha); }

/// The whole sidecar text around the given content of rdf:RDF.
std::string sidecar_text(const std::string& rdf_content) {
  std::string head = "<?xml version='1.0' encoding='utf-8'?>\n<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"" +
                     toolkit() + "\"><rdf:RDF xmlns:rdf=\"" + RDF_NS + "\"";
  // With no metadata the writer closes rdf:RDF as an empty element, with a space before the slash;
  // an open and close pair would be equal XML but fail the text comparison.
  if (rdf_content.empty()) return head + " /></x:xmpmeta>";
  return head + ">" + rdf_content + "</rdf:RDF></x:xmpmeta>";
}

// Each schema gets its own rdf:Description that declares its own namespace. The children must
// arrive already escaped, since nothing is escaped here.
std::string group(const std::string& prefix, const std::string& uri, const std::string& children) {
  return "<rdf:Description rdf:about=\"\" xmlns:" + prefix + "=\"" + uri + "\">" + children + "</rdf:Description>";
}
// The sidecar orders its groups dc, exif, Iptc4xmpExt, photoshop, tiff, xmp. A test that joins
// several of these helpers must keep that order, as the comparison is by text.
std::string dc(const std::string& c) { return group("dc", "http://purl.org/dc/elements/1.1/", c); }
std::string exif(const std::string& c) { return group("exif", "http://ns.adobe.com/exif/1.0/", c); }
std::string iptc(const std::string& c) {
  return group("Iptc4xmpExt", "http://iptc.org/std/Iptc4xmpExt/2008-02-29/", c);
}
std::string photoshop(const std::string& c) { return group("photoshop", "http://ns.adobe.com/photoshop/1.0/", c); }
std::string tiff(const std::string& c) { return group("tiff", "http://ns.adobe.com/tiff/1.0/", c); }
std::string xmp(const std::string& c) { return group("xmp", "http://ns.adobe.com/xap/1.0/", c); }

/// An asset record whose "fields" are given as JSON text.
ordered_json record(const std::string& fields) {
  // A braced list of pairs that each start with a string becomes a JSON object in nlohmann's
  // library. The fields text must be valid JSON, or parse throws before the code under test runs.
  return ordered_json{{"recordName", "AbCdEf"}, {"recordType", "CPLAsset"}, {"fields", ordered_json::parse(fields)}};
}

// The value is pasted in as raw JSON, so the caller picks its kind: 3 gives a number and "3" in
// quotes gives a text. The type entry says STRING in both cases.
std::string value_field(const std::string& name, const std::string& value_json) {
  return "\"" + name + "\": {\"value\": " + value_json + ", \"type\": \"STRING\"}";
}
// Adds the quotes but escapes nothing. That suits Base64, whose alphabet has no quote or
// backslash; other text could break the JSON.
std::string text_field(const std::string& name, const std::string& text) {
  return value_field(name, "\"" + text + "\"");
}

// The whole in-memory path from record to sidecar text; the file tests use it as the bytes they
// expect on disk.
std::string render(const ordered_json& asset_record) { return serialize_xmp(generate_xml(build_metadata(asset_record))); }

// Sets both isHidden and isFavorite, so the expected rating of -1 also shows that hidden wins over
// favourite.
std::string full_fields() {
  return "{" + text_field("captionEnc", CAPTION) + ", " + text_field("extendedDescEnc", DESCRIPTION) + ", " +
         text_field("adjustmentSimpleDataEnc", ADJUSTMENT_ORIENTATION_6) + ", " + value_field("assetSubtypeV2", "3") +
         ", " + text_field("keywordsEnc", KEYWORDS_BINARY) + ", " + text_field("locationEnc", LOCATION_BINARY) + ", " +
         value_field("assetDate", "1682944496789") + ", " + value_field("timeZoneOffset", "7200") + ", " +
         value_field("isHidden", "1") + ", " + value_field("isFavorite", "1") + "}";
}

TEST(XmpMetadataTest, FullRecordGivesTheExactSidecarText) {
  // The asset date 1682944496789 ms is 12:34:56 UTC; the offset of 7200 s moves it to
  // 14:34:56+0200. The GPS time comes from the location list instead and stays in UTC with no
  // offset shown. In element text & < > are escaped, while double quotes stay as they are.
  std::string expected =
      "<?xml version='1.0' encoding='utf-8'?>\n"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"" + toolkit() + "\">"
      "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
      "<dc:title>Sunset &amp; &lt;friends&gt;</dc:title>"
      "<dc:description>Caf\u00e9 \"on\" the pier</dc:description>"
      "<dc:subject><rdf:Seq><rdf:li>beach</rdf:li><rdf:li>Sommer \u2600</rdf:li></rdf:Seq></dc:subject>"
      "</rdf:Description>"
      "<rdf:Description rdf:about=\"\" xmlns:exif=\"http://ns.adobe.com/exif/1.0/\">"
      "<exif:GPSAltitude>10.0</exif:GPSAltitude><exif:GPSLatitude>37.7749</exif:GPSLatitude>"
      "<exif:GPSLongitude>-122.4194</exif:GPSLongitude><exif:GPSSpeed>1e-05</exif:GPSSpeed>"
      "<exif:GPSTimeStamp>2023-05-01T12:34:56</exif:GPSTimeStamp>"
      "</rdf:Description>"
      "<rdf:Description rdf:about=\"\" xmlns:Iptc4xmpExt=\"http://iptc.org/std/Iptc4xmpExt/2008-02-29/\">"
      "<Iptc4xmpExt:DigitalSourceType>screenCapture</Iptc4xmpExt:DigitalSourceType>"
      "</rdf:Description>"
      "<rdf:Description rdf:about=\"\" xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\">"
      "<photoshop:DateCreated>2023-05-01T14:34:56+0200</photoshop:DateCreated>"
      "</rdf:Description>"
      "<rdf:Description rdf:about=\"\" xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\">"
      "<tiff:Orientation>6</tiff:Orientation><tiff:Make>Screenshot</tiff:Make>"
      "</rdf:Description>"
      "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\">"
      "<xmp:CreateDate>2023-05-01T14:34:56+0200</xmp:CreateDate><xmp:Rating>-1</xmp:Rating>"
      "</rdf:Description>"
      "</rdf:RDF></x:xmpmeta>";
  EXPECT_EQ(render(record(full_fields())), expected);
}

// Runs one field or a small combination at a time, so a value that leaks into a foreign element,
// or an empty group left in the output, shows up as extra text.
TEST(XmpMetadataTest, EachFieldAloneFillsOnlyItsElements) {
  const std::string location_children =
      "<exif:GPSAltitude>10.0</exif:GPSAltitude><exif:GPSLatitude>37.7749</exif:GPSLatitude>"
      "<exif:GPSLongitude>-122.4194</exif:GPSLongitude><exif:GPSSpeed>1e-05</exif:GPSSpeed>"
      "<exif:GPSTimeStamp>2023-05-01T12:34:56</exif:GPSTimeStamp>";
  const std::string keywords = "<dc:subject><rdf:Seq><rdf:li>beach</rdf:li><rdf:li>Sommer \u2600</rdf:li></rdf:Seq></dc:subject>";
  // One subtype value fills elements in two groups: the source type under Iptc4xmpExt and the make
  // under tiff.
  const std::string screenshot =
      iptc("<Iptc4xmpExt:DigitalSourceType>screenCapture</Iptc4xmpExt:DigitalSourceType>") +
      tiff("<tiff:Make>Screenshot</tiff:Make>");
  // The creation date is written twice, once for photoshop and once for xmp, and the two must
  // agree.
  auto created = [](const std::string& date) {
    return photoshop("<photoshop:DateCreated>" + date + "</photoshop:DateCreated>") +
           xmp("<xmp:CreateDate>" + date + "</xmp:CreateDate>");
  };
  auto rating = [](const std::string& value) { return xmp("<xmp:Rating>" + value + "</xmp:Rating>"); };
  // Some rows pin down rules that are easy to lose. A date of -1 ms rounds down to 23:59:59 on the
  // last day of 1969; cutting towards zero would give midnight of 1970. An offset of -12600 s is
  // three and a half hours, so 12:34:56 becomes 09:04:56-0330. In the zero latitude row the
  // latitude and speed of 0 and the unusable time stamp are left out, while the altitude of -5 and
  // the longitude stay. Cleared flags give no rating at all, not a rating of 0.
  const struct {
    const char* name;
    std::string fields;
    std::string rdf_content;
  } cases[] = {
      {"no fields", "{}", ""},
      {"unrelated fields", "{" + text_field("filenameEnc", "SU1HLkpQRw==") + "}", ""},
      {"title", "{" + text_field("captionEnc", CAPTION) + "}", dc("<dc:title>Sunset &amp; &lt;friends&gt;</dc:title>")},
      {"empty title", "{" + text_field("captionEnc", "") + "}", ""},
      {"description", "{" + text_field("extendedDescEnc", DESCRIPTION) + "}",
       dc("<dc:description>Caf\u00e9 \"on\" the pier</dc:description>")},
      {"keywords from a binary list", "{" + text_field("keywordsEnc", KEYWORDS_BINARY) + "}", dc(keywords)},
      {"keywords from an XML list", "{" + text_field("keywordsEnc", KEYWORDS_XML) + "}", dc(keywords)},
      {"empty keyword list", "{" + text_field("keywordsEnc", KEYWORDS_EMPTY) + "}", ""},
      {"empty keywords entry", R"({"keywordsEnc": {}})", ""},
      {"orientation", "{" + text_field("adjustmentSimpleDataEnc", ADJUSTMENT_ORIENTATION_6) + "}",
       tiff("<tiff:Orientation>6</tiff:Orientation>")},
      {"adjustment without orientation", "{" + text_field("adjustmentSimpleDataEnc", ADJUSTMENT_WITHOUT_ORIENTATION) + "}",
       ""},
      // Neither is inflated: the text after the prefix is not even valid Base64.
      {"binary property list adjustment", "{" + text_field("adjustmentSimpleDataEnc", "YnBsaXN0MDD!!!") + "}", ""},
      {"crdt adjustment", "{" + text_field("adjustmentSimpleDataEnc", "Y3JkdA!!!") + "}", ""},
      {"screenshot", "{" + value_field("assetSubtypeV2", "3") + "}", screenshot},
      {"screenshot as text", "{" + value_field("assetSubtypeV2", "\"3\"") + "}", screenshot},
      {"other subtype", "{" + value_field("assetSubtypeV2", "2") + "}", ""},
      {"location from a binary list", "{" + text_field("locationEnc", LOCATION_BINARY) + "}", exif(location_children)},
      {"location from an XML list", "{" + text_field("locationEnc", LOCATION_XML) + "}", exif(location_children)},
      {"latitude 0, integer altitude, text time stamp", "{" + text_field("locationEnc", LOCATION_ZERO_LATITUDE) + "}",
       exif("<exif:GPSAltitude>-5</exif:GPSAltitude><exif:GPSLongitude>2.5</exif:GPSLongitude>")},
      {"epoch with an hour's offset", "{" + value_field("assetDate", "0") + ", " + value_field("timeZoneOffset", "3600") + "}",
       created("1970-01-01T01:00:00+0100")},
      {"date as text without offset", "{" + value_field("assetDate", "\"1682944496789\"") + "}",
       created("2023-05-01T12:34:56+0000")},
      {"half-hour offset west", "{" + value_field("assetDate", "1682944496789") + ", " +
                                     value_field("timeZoneOffset", "-12600") + "}",
       created("2023-05-01T09:04:56-0330")},
      {"before the epoch rounds down", "{" + value_field("assetDate", "-1") + "}", created("1969-12-31T23:59:59+0000")},
      {"hidden", "{" + value_field("isHidden", "1") + "}", rating("-1")},
      {"deleted", "{" + value_field("isDeleted", "1") + "}", rating("-1")},
      {"favourite", "{" + value_field("isFavorite", "1") + "}", rating("5")},
      {"hidden favourite", "{" + value_field("isFavorite", "1") + ", " + value_field("isHidden", "1") + "}", rating("-1")},
      {"flags cleared", "{" + value_field("isFavorite", "0") + ", " + value_field("isHidden", "0") + ", " +
                            value_field("isDeleted", "0") + "}",
       ""},
  };
  for (const auto& [name, fields, rdf_content] : cases) {
    // Names the row in a failure message; EXPECT_EQ then lets the remaining rows run.
    SCOPED_TRACE(name);
    EXPECT_EQ(render(record(fields)), sidecar_text(rdf_content));
  }
}

// Looks at the values before they turn into text, where the difference between an integer and a
// floating-point number, or a dropped fraction of a second, can still be seen.
TEST(XmpMetadataTest, BuildMetadataKeepsValuesAndTheirKinds) {
  XMPMetadata metadata = build_metadata(record(full_fields()));
  EXPECT_EQ(metadata.XMPToolkit, toolkit());
  EXPECT_EQ(metadata.Title, "Sunset & <friends>");
  EXPECT_EQ(metadata.Keywords, (std::vector<std::string>{"beach", "Sommer \u2600"}));
  // The orientation stays an integer and prints as 6; the altitude below stays a double and prints
  // as 10.0.
  EXPECT_EQ(metadata.Orientation, XMPNumber{std::int64_t{6}});
  EXPECT_EQ(metadata.GPSAltitude, XMPNumber{10.0});
  // A fatal check, because the next lines dereference the value.
  ASSERT_TRUE(metadata.CreateDate);
  EXPECT_EQ(metadata.CreateDate->utc_offset_seconds, 7200);
  // The offset is kept beside the instant and not added to it: the result is the UTC second,
  // without the 7200. The 789 ms of the asset date are dropped here, while the GPS time below
  // keeps its fraction until it is printed.
  EXPECT_EQ(to_unix_seconds(*metadata.CreateDate), 1682944496.0);
  ASSERT_TRUE(metadata.GPSTimeStamp);
  EXPECT_EQ(to_unix_seconds(*metadata.GPSTimeStamp), 1682944496.789);
  EXPECT_EQ(metadata.Rating, -1);

  XMPMetadata empty = build_metadata(record("{}"));
  // XMPToolkit is left out of this list because it is filled even for a record without fields.
  EXPECT_FALSE(empty.Title || empty.Description || empty.Orientation || empty.Make || empty.DigitalSourceType ||
               empty.Keywords || empty.GPSAltitude || empty.GPSLatitude || empty.GPSLongitude || empty.GPSSpeed ||
               empty.GPSTimeStamp || empty.CreateDate || empty.Rating);
}

TEST(XmpMetadataTest, NumbersUseTheirShortestExactForm) {
  // Doubles print with the fewest digits that read back to the same value, so 0.1 + 0.2 needs all
  // 17. A whole double keeps ".0", which tells it from an integer. Plain notation covers 0.0001
  // and 1234567890123456.0; 1e-05 and 1e16 switch to an exponent with a sign and at least two
  // digits. The last row is the smallest positive double.
  const struct {
    XMPNumber number;
    const char* text;
  } cases[] = {
      {std::int64_t{12}, "12"},
      {std::int64_t{-5}, "-5"},
      {10.0, "10.0"},
      {123.0, "123.0"},
      {37.7749, "37.7749"},
      {-122.4194, "-122.4194"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {-2.5e-07, "-2.5e-07"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
  };
  for (const auto& [number, text] : cases) {
    SCOPED_TRACE(text);
    // Filled by hand, without build_metadata, so each number reaches the writer exactly as the
    // table gives it. GPSSpeed is just the carrier.
    XMPMetadata metadata;
    metadata.XMPToolkit = "t";
    metadata.GPSSpeed = number;
    // sidecar_text cannot serve here, since it puts in the real toolkit string and this metadata
    // has "t".
    EXPECT_EQ(serialize_xmp(generate_xml(metadata)),
              "<?xml version='1.0' encoding='utf-8'?>\n<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"t\">"
              "<rdf:RDF xmlns:rdf=\"" + RDF_NS + "\">" + exif(std::string("<exif:GPSSpeed>") + text + "</exif:GPSSpeed>") +
                  "</rdf:RDF></x:xmpmeta>");
  }
}

TEST(XmpMetadataTest, GeneratedTreeHasTheDocumentedShape) {
  XMPMetadata metadata;
  // Holds each character that needs care in an attribute: the tree keeps them raw, and escaping
  // happens when the tree is written.
  metadata.XMPToolkit = "zelnor \"1\" <&>";
  // An empty keyword is not dropped; it becomes an empty rdf:li, so the list keeps its length and
  // order.
  metadata.Keywords = std::vector<std::string>{"", "a&b"};
  pugi::xml_document document = generate_xml(metadata);
  pugi::xml_node root = document.document_element();
  EXPECT_STREQ(root.name(), "x:xmpmeta");
  EXPECT_STREQ(root.attribute("x:xmptk").value(), "zelnor \"1\" <&>");
  // Quotes turn into &quot; here because the value sits inside a quoted attribute, unlike in
  // element text, where they stay plain.
  EXPECT_EQ(serialize_xmp(document),
            "<?xml version='1.0' encoding='utf-8'?>\n<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" "
            "x:xmptk=\"zelnor &quot;1&quot; &lt;&amp;&gt;\"><rdf:RDF xmlns:rdf=\"" + RDF_NS + "\">" +
                dc("<dc:subject><rdf:Seq><rdf:li /><rdf:li>a&amp;b</rdf:li></rdf:Seq></dc:subject>") +
                "</rdf:RDF></x:xmpmeta>");
}

// A keyword list whose text holds a NUL byte (found by fuzzing): the property-list
// library's own string reader aborts the process on it, so one bad record must be
// read without it.
TEST(XmpMetadataTest, KeywordWithANulByteDoesNotEndTheProgram) {
  const std::string fields = "{" + text_field("keywordsEnc", "PD94bWwgdmVyc2lvbj0iMS4wIiBlbmNvZGluZz0iVVRGLTgiPz4KPCFET0NUWVBFIHBsaXN0IFBVQkxJQyAiLS8vQXBwbGUvL0RURCFQTElTVE4iICJofHRw/////////zovL3d3dy5hcHBsZS5jb20vRFREc3J0eUxpc3QtMS4wLmR0ZCI+CjxwbGlzdCB2ZXJzaW9+////////vG49IjEuMCI+CjxhcnJheT4KCTxzdHJpbmc+b4tlPC9zdHJpbmc+Cgk8c3RyaW5nPnR3AAAAAAAAAABvPC9zdHJpbmc+CjwvYXJyYXk+CjwvcGxpc3Q+Cg==") + "}";
  // Passes if the call returns or throws std::runtime_error. An abort would take the whole test
  // program down, and an exception of another type would fail this test.
  try {
    (void)build_metadata(record(fields));
  } catch (const std::runtime_error&) {
    // A malformed list is an error of this asset only; either answer is fine.
  }
}

TEST(XmpMetadataTest, MalformedCloudDataIsAnError) {
  // Each row breaks one stage of decoding: Base64, UTF-8, inflating, JSON, property list, or the
  // kind and range of a value. The row of impossible length has nine characters; eight make six
  // bytes, and the one left over carries just six bits, too few for a byte. The subtype "three" is
  // an error although the text "3" is accepted, and an offset of 86400 s is out of range.
  const struct {
    const char* name;
    std::string fields;
  } cases[] = {
      {"Base64 with a character outside the alphabet", "{" + text_field("captionEnc", "U3Vu!c2V0") + "}"},
      {"Base64 of impossible length", "{" + text_field("captionEnc", "U3Vuc2V0I") + "}"},
      {"text not UTF-8", "{" + text_field("captionEnc", "//4=") + "}"},
      {"caption not a text", "{" + value_field("captionEnc", "17") + "}"},
      {"field without value", R"({"captionEnc": {"type": "STRING"}})"},
      {"adjustment not compressed", "{" + text_field("adjustmentSimpleDataEnc", "aGVsbG8gd29ybGQ=") + "}"},
      {"adjustment JSON cut short", "{" + text_field("adjustmentSimpleDataEnc", ADJUSTMENT_BAD_JSON) + "}"},
      {"keywords not a property list", "{" + text_field("keywordsEnc", "aGVsbG8=") + "}"},
      {"keywords not a list", "{" + text_field("keywordsEnc", PLIST_DICTIONARY) + "}"},
      {"location not a dictionary", "{" + text_field("locationEnc", KEYWORDS_BINARY) + "}"},
      {"date not a number", "{" + value_field("assetDate", "\"soon\"") + "}"},
      {"offset of a whole day", "{" + value_field("assetDate", "0") + ", " + value_field("timeZoneOffset", "86400") + "}"},
      {"subtype not a number", "{" + value_field("assetSubtypeV2", "\"three\"") + "}"},
  };
  for (const auto& [name, fields] : cases) {
    SCOPED_TRACE(name);
    // The exception type matters: nlohmann's own exceptions do not derive from std::runtime_error,
    // so a JSON error that passed through unchanged would fail the row. So would a mistake in the
    // row's own JSON.
    EXPECT_THROW(build_metadata(record(fields)), std::runtime_error);
  }
}

/// Standard output of a shell command that must succeed.
std::string run(const std::string& command) {
  std::string output;
  // The tool's error output is thrown away, so a failure shows just the command and its status.
  std::FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  // The ASSERT macros return without a value and cannot be used in a function that returns a
  // string, so the failure is recorded here and the return follows separately.
  if (pipe == nullptr) ADD_FAILURE() << "cannot start: " << command;
  if (pipe == nullptr) return output;
  std::array<char, 4096> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
  // Zero means the command exited normally with status 0. A tool that is not installed makes the
  // shell exit with 127, so exiftool and exiv2 are needed for these tests to pass.
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return output;
}

// Gives each test its own directory with one photo in it, and a log capture that starts anew with
// the fixture object.
class XmpSidecarFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string,
    // and dir_ is taken from it after the call.
    std::string pattern = (fs::temp_directory_path() / "zelnor-xmp-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    photo_ = dir_ / "IMG_0001.JPG";
    // The suffix is added to the full file name and does not replace .JPG.
    sidecar_ = dir_ / "IMG_0001.JPG.xmp";
    write_all(photo_, "photo");
    // Lets debug lines through, so the checks for an empty log cover them too.
    logger_.set_level(LogSeverity::DEBUG);
  }
  void TearDown() override {
    fs::remove_all(dir_);
  }

  // Sorted because directory iteration has no fixed order. Tests compare the full list to show
  // that no temporary file stays behind.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  fs::path photo_;
  fs::path sidecar_;
  Logger& logger_ = Logger::get("zelnor").child("xmp_test");
  zelnor::testing::LogCapture log_;
};

// Reads the sidecar back with two independent tools, which shows that others understand the
// namespaces and value forms, something a comparison with our own text cannot show.
TEST_F(XmpSidecarFileTest, WrittenSidecarIsReadByExiftoolAndExiv2) {
  generate_xmp_file(logger_, photo_, record(full_fields()), false);
  EXPECT_EQ(read_all(sidecar_), render(record(full_fields())));
  EXPECT_EQ(files(), (std::vector<std::string>{"IMG_0001.JPG", "IMG_0001.JPG.xmp"}));
  EXPECT_TRUE(log_.messages().empty());

  // exiftool -j prints an array with one object per file, hence the [0]. -G1 puts the group in
  // front of each name, and -n keeps plain values, so the orientation is 6 and not a phrase.
  auto tags = ordered_json::parse(run("exiftool -j -G1 -n '" + sidecar_.string() + "'"))[0];
  // A tag that is absent reads as null through operator[], so it fails its own comparison and the
  // other tags are still checked.
  EXPECT_EQ(tags["XMP-x:XMPToolkit"], toolkit());
  EXPECT_EQ(tags["XMP-dc:Title"], "Sunset & <friends>");
  EXPECT_EQ(tags["XMP-dc:Description"], "Caf\u00e9 \"on\" the pier");
  EXPECT_EQ(tags["XMP-dc:Subject"], ordered_json::parse(R"(["beach", "Sommer \u2600"])"));
  EXPECT_EQ(tags["XMP-exif:GPSAltitude"], 10.0);
  EXPECT_EQ(tags["XMP-exif:GPSLatitude"], 37.7749);
  EXPECT_EQ(tags["XMP-exif:GPSLongitude"], -122.4194);
  EXPECT_EQ(tags["XMP-exif:GPSSpeed"], 1e-05);
  // exiftool reports this tag under its own name, GPSDateTime, and writes dates with colons.
  EXPECT_EQ(tags["XMP-exif:GPSDateTime"], "2023:05:01 12:34:56");
  EXPECT_EQ(tags["XMP-iptcExt:DigitalSourceType"], "screenCapture");
  EXPECT_EQ(tags["XMP-photoshop:DateCreated"], "2023:05:01 14:34:56+0200");
  EXPECT_EQ(tags["XMP-tiff:Orientation"], 6);
  EXPECT_EQ(tags["XMP-tiff:Make"], "Screenshot");
  EXPECT_EQ(tags["XMP-xmp:CreateDate"], "2023:05:01 14:34:56+0200");
  EXPECT_EQ(tags["XMP-xmp:Rating"], -1);

  std::map<std::string, std::string> values;
  std::string listing = run("exiv2 -q -PXkv '" + sidecar_.string() + "'");
  // Splits the listing into lines. Without a final newline, end becomes the size, start moves past
  // it and the loop stops after the last line.
  for (std::size_t start = 0, end; start < listing.size(); start = end + 1) {
    end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    std::string line = listing.substr(start, end - start);
    auto space = line.find(' ');
    if (space == std::string::npos) continue;
    // The key ends at the first space and padding follows, so the value starts at the next
    // character that is not a space; spaces inside the value survive.
    values[line.substr(0, space)] = line.substr(line.find_first_not_of(' ', space));
  }
  // Comparing the whole map also catches a property that should not be there. exiv2 shows the
  // plain title and description as language alternatives with x-default.
  EXPECT_EQ(values, (std::map<std::string, std::string>{
                        {"Xmp.dc.title", "lang=\"x-default\" Sunset & <friends>"},
                        {"Xmp.dc.description", "lang=\"x-default\" Caf\u00e9 \"on\" the pier"},
                        {"Xmp.dc.subject", "beach, Sommer \u2600"},
                        {"Xmp.exif.GPSAltitude", "10.0"},
                        {"Xmp.exif.GPSLatitude", "37.7749"},
                        {"Xmp.exif.GPSLongitude", "-122.4194"},
                        {"Xmp.exif.GPSSpeed", "1e-05"},
                        {"Xmp.exif.GPSTimeStamp", "2023-05-01T12:34:56"},
                        {"Xmp.iptcExt.DigitalSourceType", "screenCapture"},
                        {"Xmp.photoshop.DateCreated", "2023-05-01T14:34:56+0200"},
                        {"Xmp.tiff.Orientation", "6"},
                        {"Xmp.tiff.Make", "Screenshot"},
                        {"Xmp.xmp.CreateDate", "2023-05-01T14:34:56+0200"},
                        {"Xmp.xmp.Rating", "-1"},
                    }));
}

TEST_F(XmpSidecarFileTest, ExistingSidecarIsReplacedOnlyWhenItIsOurs) {
  const std::string path = sidecar_.string();
  // A sidecar counts as ours when its root element has an xmptk attribute in the adobe:ns:meta/
  // namespace that names zelnor; prefix, root name and version may differ. An empty file may be
  // replaced as well. Anything else, including text that does not parse, is kept.
  const struct {
    const char* name;
    std::string content;
    bool replaced;
    std::string message;  // the info line when kept; for parser errors its beginning
  } cases[] = {
      {"empty file", "", true, ""},
      {"ours", sidecar_text(""), true, ""},
      {"ours under another root and prefix",
       "<?xml version=\"1.0\"?><m:meta xmlns:m=\"adobe:ns:meta/\" m:xmptk=\"zelnor 0.0.1+old\"><a/></m:meta>", true, ""},
      {"another tool",
       "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Image::ExifTool 12.57\"><rdf:RDF xmlns:rdf=\"" + RDF_NS +
           "\"/></x:xmpmeta>",
       false, "Not overwriting XMP file " + path + " created by Image::ExifTool 12.57"},
      {"no toolkit", "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>", false,
       "Not overwriting XMP file " + path + " created by an unknown program"},
      {"toolkit in another namespace", "<x:xmpmeta xmlns:x=\"urn:elsewhere\" x:xmptk=\"zelnor 1\"/>", false,
       "Not overwriting XMP file " + path + " created by an unknown program"},
      {"toolkit without namespace", "<xmpmeta xmptk=\"zelnor 1\"/>", false,
       "Not overwriting XMP file " + path + " created by an unknown program"},
      {"unclosed root", "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"zelnor 1\">", false,
       "Not overwriting XMP file " + path + " due to parser error: "},
      {"unbound prefix", "<x:xmpmeta x:xmptk=\"zelnor 1\"/>", false,
       "Not overwriting XMP file " + path + " due to parser error: unbound prefix in <x:xmpmeta>"},
      {"junk after root", "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"zelnor 1\"/><more/>", false,
       "Not overwriting XMP file " + path + " due to parser error: junk after document element"},
      {"not XML", "\x89PNG\r\n", false, "Not overwriting XMP file " + path + " due to parser error: "},
  };
  for (const auto& [name, content, replaced, message] : cases) {
    SCOPED_TRACE(name);
    write_all(sidecar_, content);
    // Drops the lines of the row before, so the counts below belong to this row.
    log_.clear();
    generate_xmp_file(logger_, photo_, record(full_fields()), false);
    // A kept file must still hold its old bytes exactly.
    EXPECT_EQ(read_all(sidecar_), replaced ? render(record(full_fields())) : content);
    if (replaced) {
      EXPECT_TRUE(log_.messages().empty());
    } else {
      auto info = log_.messages(LogSeverity::INFO);
      // Fatal, because info[0] is read next. The count of all lines after it shows that nothing
      // was logged at another level either.
      ASSERT_EQ(info.size(), 1u);
      EXPECT_EQ(log_.lines().size(), 1u);
      EXPECT_TRUE(info[0].starts_with(message)) << info[0];
      // A message ending in ": " is just the beginning, as the parser's own words follow; the
      // others must match to the end.
      if (!message.ends_with(": ")) {
        EXPECT_EQ(info[0], message);
      }
    }
  }
  EXPECT_EQ(files(), (std::vector<std::string>{"IMG_0001.JPG", "IMG_0001.JPG.xmp"}));
}

// A sidecar that already says what it would say is left as it is (same
// file, same times); one that would change is replaced.
TEST_F(XmpSidecarFileTest, SidecarIsWrittenOnlyWhenItsContentChanges) {
  // The inode tells whether it is the same file. The change time is included because a rewrite
  // moves it even if the modification time is set back. Nanoseconds since 1970 are about 1.7e18
  // and fit in a long long, whose limit is about 9.2e18.
  const auto identity = [&] {
    struct stat info {};
    EXPECT_EQ(::stat(sidecar_.c_str(), &info), 0);
    return std::array<long long, 3>{static_cast<long long>(info.st_ino),
                                    info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec,
                                    info.st_ctim.tv_sec * 1'000'000'000LL + info.st_ctim.tv_nsec};
  };
  generate_xmp_file(logger_, photo_, record(full_fields()), false);
  const auto written = identity();
  generate_xmp_file(logger_, photo_, record(full_fields()), false);
  EXPECT_EQ(identity(), written);
  EXPECT_EQ(read_all(sidecar_), render(record(full_fields())));

  generate_xmp_file(logger_, photo_, record("{}"), false);
  // Writing in place would keep the inode, so a new one shows that a new file took the old one's
  // place. Times are not compared, since two quick writes can get the same stamp.
  EXPECT_NE(identity()[0], written[0]);
  EXPECT_EQ(read_all(sidecar_), render(record("{}")));
  EXPECT_TRUE(log_.messages().empty());
  EXPECT_EQ(files(), (std::vector<std::string>{"IMG_0001.JPG", "IMG_0001.JPG.xmp"}));
}

// Covers a dry run both without a sidecar and with one of ours that a real run would replace.
TEST_F(XmpSidecarFileTest, DryRunDecodesButWritesNothing) {
  generate_xmp_file(logger_, photo_, record(full_fields()), true);
  EXPECT_FALSE(fs::exists(sidecar_));
  write_all(sidecar_, sidecar_text(""));
  generate_xmp_file(logger_, photo_, record(full_fields()), true);
  EXPECT_EQ(read_all(sidecar_), sidecar_text(""));
  // Decoding still happens in a dry run, so bad cloud data is reported just as in a real one.
  EXPECT_THROW(generate_xmp_file(logger_, photo_, record("{" + text_field("captionEnc", "//4=") + "}"), true),
               std::runtime_error);
  EXPECT_TRUE(log_.messages().empty());
  EXPECT_EQ(files(), (std::vector<std::string>{"IMG_0001.JPG", "IMG_0001.JPG.xmp"}));
}

TEST_F(XmpSidecarFileTest, FailuresLeaveTheOldSidecarInPlace) {
  // Bad cloud data: the error reaches the caller and our old sidecar stays whole.
  write_all(sidecar_, sidecar_text(""));
  // The record is decoded before the old file is touched, so an error here costs nothing on disk.
  EXPECT_THROW(generate_xmp_file(logger_, photo_, record("{" + text_field("keywordsEnc", "aGVsbG8=") + "}"), false),
               std::runtime_error);
  EXPECT_EQ(read_all(sidecar_), sidecar_text(""));

  // A temporary file left by an interrupted run is replaced and cleared away.
  write_all(dir_ / "IMG_0001.JPG.xmp.tmp", "<x:xmpm");
  // An empty record renders to the very text the sidecar already holds, so the leftover file has
  // to go even when the content stays the same.
  generate_xmp_file(logger_, photo_, record("{}"), false);
  EXPECT_EQ(read_all(sidecar_), sidecar_text(""));
  EXPECT_EQ(files(), (std::vector<std::string>{"IMG_0001.JPG", "IMG_0001.JPG.xmp"}));

  // File-system errors pass to the caller.
  fs::path folder = dir_ / "missing" / "IMG_0002.JPG";
  // The parent directory does not exist, so the sidecar cannot be created.
  EXPECT_THROW(generate_xmp_file(logger_, folder, record("{}"), false), fs::filesystem_error);
  // A directory now sits where the sidecar belongs, and a file cannot take its place.
  fs::create_directory(dir_ / "IMG_0003.JPG.xmp");
  EXPECT_THROW(generate_xmp_file(logger_, dir_ / "IMG_0003.JPG", record("{}"), false), fs::filesystem_error);
  // Errors reach the caller as exceptions alone and are not logged as well.
  EXPECT_TRUE(log_.messages().empty());
}

}  // namespace
}  // namespace zelnor
