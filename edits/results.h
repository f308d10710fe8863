// What a worker returns to the command line.
#ifndef KORVA_EDITS_RESULTS_H_
#define KORVA_EDITS_RESULTS_H_

namespace korva {

enum WorkerResult : int {
  kSucceeded = 0,
  // The first file named on the command line cannot be opened: the input
  // dictionary of a scan, the item list of a recode preparation.
  kCannotOpenFirstFile = -1,
  // The input dictionary of a recode preparation cannot be opened.
  kCannotOpenDictionary = -2,
  // The edited dictionary cannot be saved under the output name.
  kCannotSave = -3,
  // The report lines cannot all be written to their stream.
  kCannotWriteReport = -4,
};

}  // namespace korva

#endif  // KORVA_EDITS_RESULTS_H_
