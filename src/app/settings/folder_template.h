#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/datetime.h"

namespace zelnor {

/// Fills a folder template with an asset's creation date, the template's
/// only argument. "{}" and "{0}" give the date's default text form,
/// "{:%Y/%m}" or "{0:%B}" format it strftime-style, "{{" and "}}" are literal
/// braces; other text is kept as it is. Fields without an index are numbered
/// from 0, so a second one asks for an argument that does not exist.
/// Nothing when the template is malformed or asks for anything else, and
/// when its result would leave the download folder.
std::optional<std::string> format_folder_template(std::string_view folder_template,
                                                  const DateTime& date);

/// A folder template read once and filled per asset: the same results as
/// format_folder_template() on its text, without parsing it for every asset.
class FolderTemplate {
 public:
  FolderTemplate() : FolderTemplate(std::string()) {}
  // Converting, so a template is set from its text wherever a text was.
  FolderTemplate(std::string text);  // NOLINT(google-explicit-constructor)
  FolderTemplate(const char* text) : FolderTemplate(std::string(text)) {}  // NOLINT(google-explicit-constructor)

  /// Whether the template is "none" in any ASCII case: no date folder.
  [[nodiscard]] bool no_date_folder() const { return none_; }
  /// Nothing for a malformed template and for a folder that would leave the download folder.
  [[nodiscard]] std::optional<std::string> folder_for(const DateTime& date) const;

 private:
  [[nodiscard]] std::optional<std::string> pieces_folder(const DateTime& date) const;

  enum class PieceKind { LITERAL, DATE_DEFAULT, STRFTIME, STRFTIME_WITH_MICROS };
  struct Piece {
    PieceKind kind;
    std::string text;  // the literal text, or the strftime pattern
  };
  enum class Reading { PIECES, MALFORMED, PER_DATE };
  std::string text_;
  bool none_ = false;
  Reading shape_ = Reading::PIECES;
  std::vector<Piece> pieces_;
};

/// Whether a date folder would lead out of the download folder it is joined
/// to: an absolute path, or a ".." component anywhere.
[[nodiscard]] bool leaves_download_folder(std::string_view folder);

/// The template to store: "none" for any spelling of none, else the value
/// unchanged when it formats the current local time to a folder inside the
/// download folder. Throws functional::ValueError "Format {value} specified in
/// --folder-structure is incorrect", with the reason when the folder would leave.
std::string validate_folder_structure(const std::string& folder_structure);

}  // namespace zelnor
