// A bounded parallel loop for the engine's fetches and file checks: items are taken in their
// order by a fixed set of threads, and the first failure ends the loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ranges>
#include <stop_token>

namespace zm {

// Runs body(index, token) for index 0 .. count-1, taking indexes in order, with at most `limit`
// bodies running at once (a limit below 1 counts as 1). The calling thread is one of the workers
// and blocks until every body it started has ended; the others are threads of this call.
//
// The first body that throws stops the start of further bodies and cancels the token handed to
// the bodies still running; once they have ended, that first exception is rethrown (the
// failures that follow it, typically their CancelledError, are dropped). When `token` fires, no
// further body starts, the running ones see their token cancelled, and the loop ends with
// CancelledError unless a body failed first. Bodies run on several threads at once and must be
// safe to do so.
void ParallelFor(std::size_t count, int32_t limit, std::stop_token token,
                 const std::function<void(std::size_t index, std::stop_token token)>& body);

// The same over the elements of a random-access range, passed by reference.
template <std::ranges::random_access_range Range, class Body>
void ParallelFor(Range&& items, int32_t limit, std::stop_token token, Body&& body) {
  ParallelFor(static_cast<std::size_t>(std::ranges::size(items)), limit, std::move(token),
              [&](std::size_t index, std::stop_token inner) {
                body(std::ranges::begin(items)[static_cast<std::ptrdiff_t>(index)], std::move(inner));
              });
}

}  // namespace zm
