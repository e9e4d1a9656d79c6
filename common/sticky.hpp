// A failure that stays: a reader, decoder or session that has failed refuses everything after, by
// construction. The readers and sessions that must not be read past a failure hold one of these and ask
// it first; what fails them goes through it.
#pragma once

#include "common/io_error.hpp"
#include "common/result.hpp"

namespace aw {

class StickyFailure {
public:
    bool failed() const { return failed_; }
    void fail() { failed_ = true; }
    // Passes a read's result on, failing for good on an error other than Interrupted (which means "try
    // again" and is never a failure by itself).
    template <class T>
    Result<T, IoError> note(Result<T, IoError> r) {
        if (!r.ok() && r.error().kind != IoKind::Interrupted) failed_ = true;
        return r;
    }
    // Fails for good and returns the error.
    template <class E>
    Err<E> with(E e) {
        failed_ = true;
        return err(std::move(e));
    }

private:
    bool failed_ = false;
};

}  // namespace aw
