// A name or a text from a file shown in a message, so that no byte of it
// reaches the terminal as a control: korva-dict's warnings and refusals
// (check, diff, recode, export) show names this way.
#ifndef KORVA_EDITS_QUOTED_H_
#define KORVA_EDITS_QUOTED_H_

#include <cstdio>
#include <string>

namespace korva {

// A text shown in a warning, in single quotes: a tab as \t, other control
// characters as \xHH, the rest as is.
inline std::string Quoted(const std::string& text) {
  std::string shown = "'";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\t') {
      shown += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      shown += escaped;
    } else {
      shown += c;
    }
  }
  return shown + "'";
}

}  // namespace korva

#endif  // KORVA_EDITS_QUOTED_H_
