// A preload shim for measuring only: fsync and fdatasync return at once without flushing, so a
// benchmark run under it shows what the durable writes' disk waits cost. Never load it into a
// server that holds data you want to keep.
extern "C" {
int fsync(int) { return 0; }
int fdatasync(int) { return 0; }
}
