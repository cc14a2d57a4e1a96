// The terminal's side of a trip: the banner, and in protect mode the question
// what to do with the paused processes, answered on standard input.
#pragma once

#include <cstdio>
#include <string>

#include "base/channel.h"
#include "engine/session/runtime.h"

namespace quellmark {

// The banner of one trip, every line ending in a line feed.
std::string trip_banner(const TripNotice& notice);

// The body of the thread "prompt": runs until either channel closes.
void prompt_loop(Receiver<TripNotice> trips, Sender<Control> decisions);

// The same over given streams, for tests.
void prompt_loop(Receiver<TripNotice> trips, Sender<Control> decisions, std::FILE* in, std::FILE* out);

}  // namespace quellmark
