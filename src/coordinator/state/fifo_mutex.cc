#include "coordinator/state/fifo_mutex.h"

namespace quorvane::coordinator {

bool FifoMutex::try_lock() {
  std::lock_guard lk(mu_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void FifoMutex::push(Waiter* w) {
  w->queued = true;
  w->prev = tail_;
  w->next = nullptr;
  if (tail_ != nullptr) {
    tail_->next = w;
  } else {
    head_ = w;
  }
  tail_ = w;
}

void FifoMutex::cancel(Waiter* w) {
  {
    std::lock_guard lk(mu_);
    if (!w->queued) return;  // already granted: the grant stands
    w->queued = false;
    if (w->prev != nullptr) {
      w->prev->next = w->next;
    } else {
      head_ = w->next;
    }
    if (w->next != nullptr) {
      w->next->prev = w->prev;
    } else {
      tail_ = w->prev;
    }
  }
  w->complete(boost::asio::error::operation_aborted);
}

void FifoMutex::unlock() {
  Waiter* next = nullptr;
  {
    std::lock_guard lk(mu_);
    next = head_;
    if (next == nullptr) {
      locked_ = false;
      return;
    }
    head_ = next->next;
    if (head_ != nullptr) {
      head_->prev = nullptr;
    } else {
      tail_ = nullptr;
    }
    next->queued = false;
  }
  // The lock passes to `next` without ever being free.
  next->complete({});
}

}  // namespace quorvane::coordinator
