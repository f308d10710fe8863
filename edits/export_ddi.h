// korva-dict export --to ddi: a dictionary as a DDI Codebook 2.5 document
// (namespace ddi:codebook:2_5), the description data archives keep of a
// fixed-width file: its record kinds, each variable's columns, labels,
// categories and which codes are missing.
#ifndef KORVA_EDITS_EXPORT_DDI_H_
#define KORVA_EDITS_EXPORT_DDI_H_

#include <string>

#include "dictionary/dictionary_file.h"
#include "edits/export.h"

namespace korva {

// Reads the dictionary at `inputPath` an item at a time (twice: the first
// reading checks its meaning, as every export does) and writes the document
// to `outputPath` whole or not at all, or to the open descriptor `fd` when
// `outputPath` is empty, once the input has been read and accepted. The
// variables and the record groups wait in SpillBuffers until the end: memory
// does not grow with the dictionary. Text XML 1.0 cannot hold (a control
// character other than tab, line feed and carriage return) is replaced by
// U+FFFD and told in one warning.
ExportOutcome ExportDdiFile(const std::string& inputPath, const std::string& outputPath, int fd,
                            FileSystem& fs);

}  // namespace korva

#endif  // KORVA_EDITS_EXPORT_DDI_H_
