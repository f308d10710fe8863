// Settings of the allocator that the program is linked with (jemalloc).
//
// A load builds the whole dictionary in small pieces, roughly twice the
// file's size in all. Backed by ordinary 4 KiB pages that is one page fault
// every few hundred bytes of file, and on virtual machines those faults cost
// more than the parse itself. Huge pages take that to a few thousand faults
// for a 300 MB file. jemalloc reads this variable when it starts.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "thp:always,metadata_thp:always";
}
