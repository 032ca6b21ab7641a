#pragma once
// A thread that is about to wait on something outside the process (a
// server's reply) says so for as long as it waits. The pool that owns the
// thread may then start another for its queued tasks: requests to a server
// that never answers hold their own threads, never the pool's every one.
namespace qarn {

struct OutsideWaitHandler {
  void (*begin)(void* context) = nullptr;
  void (*end)(void* context) = nullptr;
  void* context = nullptr;
};

// The handler of the calling thread; none unless its pool set one.
void set_outside_wait_handler(const OutsideWaitHandler& handler);

// Tells the calling thread's handler, if any, that a wait begins, and at its
// end that the wait is over.
class OutsideWait {
 public:
  OutsideWait();
  ~OutsideWait();
  OutsideWait(const OutsideWait&) = delete;
  OutsideWait& operator=(const OutsideWait&) = delete;

 private:
  OutsideWaitHandler handler_;
};

}  // namespace qarn
