// Loading a dictionary from its file and saving it to one: the reader and
// the writer of the file format joined to the file layer.
#ifndef KORVA_DICTIONARY_DICTIONARY_FILE_H_
#define KORVA_DICTIONARY_DICTIONARY_FILE_H_

#include <functional>
#include <string>

#include "dictionary/error.h"
#include "dictionary/file_io.h"
#include "dictionary/json_stream.h"
#include "dictionary/model.h"

namespace korva {

// Replaces `dict` with the dictionary in the file at `path`. On failure
// `dict` is left empty and the error says why: kNotFound, kUnreadable or
// kRefused (with the line and column of the fault).
Error LoadDictionary(const std::string& path, CDataDict& dict);

// Writes `dict` to `path` so that the path holds either the whole new file
// or, on any failure (kCannotSave), whatever it held before.
Error SaveDictionary(const CDataDict& dict, const std::string& path);

// The same on the file system given.
Error LoadDictionary(const std::string& path, CDataDict& dict, FileSystem& fs);
Error SaveDictionary(const CDataDict& dict, const std::string& path, FileSystem& fs);

// What streaming a dictionary file through an edit gave.
struct StreamedEdit {
  Error load;  // why the input is not a dictionary or cannot be read
  Error save;  // why the output could not be saved; only when `load` is ok
  // What the visitor appended, in walk order, when `load` is ok: held in a
  // temporary file past a bound, and read back with notes.ReadBack. Should
  // that file fail, notes.error() says why.
  SpillBuffer notes;
};

// Reads the dictionary at `inputPath` once, in chunks, handing each value set
// to `visit` (json_stream.h) and, unless `outputPath` is null, saves the
// edited dictionary there as SaveDictionary would, writing it while the input
// is read. Memory is bounded by the largest value set, not by the file, and
// no size limit applies: what must wait (the text for a stream, the notes)
// waits in a temporary file.
// - An input found not to be a dictionary, however late, leaves nothing
//   written: the temporary file goes, and a device, FIFO or socket at the
//   output, or the process's standard output named by a path
//   (NamesStandardOutput), gets the text only once the whole input has
//   been read. The text waits meanwhile in a SpillBuffer: a failure to keep
//   it there is a failed save.
// - A fault of the input counts before a failed save: a save that fails
//   before the input was read still has the input read, to tell them apart.
// - Running out of memory is a failure to read the input.
StreamedEdit StreamEditDictionary(const std::string& inputPath, const char* outputPath,
                                  const StreamVisitor& visit, FileSystem& fs = FileSystem::Default());

// Like StreamEditDictionary, but the edited text goes to the open descriptor
// `fd` (standard output, say) instead of a path, whole, once the input has
// been read to its end: an input found not to be a dictionary writes
// nothing. Until then the text waits as the notes do: in memory up to a
// bound, past it in a private temporary file. A failed write, or a
// temporary file that fails, is a kCannotSave error in `save`.
StreamedEdit StreamEditToDescriptor(const std::string& inputPath, int fd, const StreamVisitor& visit,
                                    FileSystem& fs = FileSystem::Default());

// Streams the text of the file at `path`; see StreamDictionary. kNotFound
// when it names nothing, kUnreadable when it cannot be opened or read. The
// stream may go back over what it read (a RewindableInput): an input that
// cannot seek (a pipe, a FIFO, a socket, a device) is copied, past a bound,
// into a private temporary file while it is read, and a copy that fails
// fails only a later move back, as a kUnreadable error. Every stream of a
// file above reads through this one.
Error StreamDictionaryFile(FileSystem& fs, const std::string& path, const StreamVisitor& visit,
                           StreamTarget& target);

// The second reading of StreamDictionaryFileTwice.
struct SecondReading {
  std::function<bool()> wanted;  // asked once the first reading is done and ok
  const StreamVisitor& visit;
  StreamTarget& target;
};

// The same, reading the text a second time from its start, from the same
// opening, when the first reading is ok and `then.wanted()` says so: a
// pipe is read once, and read again from the stream's copy of it.
Error StreamDictionaryFileTwice(FileSystem& fs, const std::string& path, const StreamVisitor& visit,
                                StreamTarget& target, const SecondReading& then);

// Reads the dictionary at `path` once, writing nothing, and sets `same` to
// whether `target` is a regular file that holds exactly the layout's text of
// it. The text is compared piece by piece as the stream makes it, so neither
// is held whole: with the input itself, as it is read, when `target` is the
// input (up to a bound on what waits to be compared, past which the file is
// read again where the piece stands); else with the file at `target`.
// Anything else at `target` (nothing, a folder, a FIFO, a device) is only
// looked at: a FIFO opened to be read would wait for a writer. A path that
// names standard output is not even opened: it counts as different. A target that
// cannot be read counts as different. Returns the reading's error.
// `visit` edits the text on its way, as in StreamEditDictionary: `same` then
// says whether `target` already holds the edit's result. When `target` is
// `path` and the input is no regular file (a pipe at /dev/stdin, say), the
// input is compared with the copy of itself kept while it is read (in
// memory up to a bound, past it in a private temporary file).
Error CompareWithLayout(FileSystem& fs, const std::string& path, const std::string& target, bool& same,
                        const StreamVisitor& visit = StreamVisitor());

}  // namespace korva

#endif  // KORVA_DICTIONARY_DICTIONARY_FILE_H_
