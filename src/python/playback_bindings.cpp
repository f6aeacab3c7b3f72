// PelionPlayback: frame-by-frame playback for Python, with pacing and looping.
#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "frame/frame.h"
#include "python/bindings.h"
#include "python/arguments.h"
#include "recording/pelion_playback.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace pelion::python {
namespace {

using namespace args;
using recording::PelionPlayback;

// Pacing waits in short slices so that Ctrl-C (a pending Python signal) ends them promptly.
Status sleep_interruptibly(std::chrono::nanoseconds wait) {
    // Each slice lasts at most 50 ms, which bounds how long a Ctrl-C waits before the loop notices
    // it.
    constexpr std::chrono::nanoseconds kSlice = std::chrono::milliseconds(50);
    // The deadline is fixed once on the monotonic clock, so time spent in signal handlers counts
    // toward the wait instead of extending it.
    const auto until = std::chrono::steady_clock::now() + wait;
    while (true) {
        // Signals are checked before every slice, including the first, so even a zero wait notices
        // a pending Ctrl-C. A handler that raises leaves the Python exception set for raise() to
        // rethrow.
        if (PyErr_CheckSignals() != 0) return Error("interrupted");
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) return {};
        // Example: a 120 ms wait sleeps 50, 50 and then 20 ms, then returns success once the
        // deadline has passed. A zero or negative wait returns on the first pass.
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, kSlice));
    }
}

// Raises the pending Python exception (a signal handler's) or IOError with the error's text.
[[noreturn]] void raise(const Error& error) {
    // A set Python error takes precedence, so a KeyboardInterrupt from a signal handler during
    // pacing surfaces unchanged instead of being turned into IOError.
    if (PyErr_Occurred() != nullptr) throw nb::python_error();
    raise_io_error(error.chained());
}

// Rust-style debug form of an optional float: None, Some(1.0), Some(0.25).
std::string rate_text(const std::optional<double>& rate) {
    if (!rate) return "None";
    std::string number = fmt::format("{}", *rate);
    // fmt prints 1.0 as "1", so ".0" is appended to match the debug form. "0.25" and "1e+20"
    // already contain '.' or 'e' and stay as they are, and inf or nan are left as printed.
    if (std::isfinite(*rate) && number.find_first_of(".e") == std::string::npos) number += ".0";
    return fmt::format("Some({})", number);
}

void init_playback(PelionPlayback* self, nb::handle rate, nb::handle loopback,
                   nb::handle filter_points) {
    // A None rate stays empty, which the docstring describes as no pacing. None for loopback or
    // filter_points falls back to false and true respectively.
    auto playback = PelionPlayback::create({
        .rate = optional_double(rate, "rate"),
        .loopback = optional_bool(loopback, "loopback").value_or(false),
        .filter_points = optional_bool(filter_points, "filter_points").value_or(true),
    });
    // The failure is thrown before placement new, so self's storage is only ever constructed from
    // a player that was created successfully.
    if (!playback) throw nb::value_error(playback.error().chained().c_str());
    new (self) PelionPlayback(std::move(playback).value());
}

constexpr const char* kPlaybackDoc =
    "Python wrapper for PelionPlayback\n"
    "Provides simple frame-by-frame playback control";

constexpr const char* kInitDoc =
    R"(Create a player; open a recording with open() and iterate over it.

Args:
    rate: playback speed factor (1.0 = real-time, None = as fast as possible, default: None).
        Frames are handed out at the recorded spacing divided by the rate; a negative rate
        never waits. 0 is refused with ValueError.
    loopback: start over at the end of the file (default: false). A pass through the whole
        file that yields no frame ends the iteration instead of looping forever.
    filter_points: remove invalid points (drop_reason other than 1) from every frame
        (default: true).

Iteration yields PelionFrame objects. A record that is not a frame is skipped with a warning
on standard error; any other read error raises IOError ("Error: ...").)";

}  // namespace

// __iter__ returns the same object, so a PelionPlayback is its own iterator. Iteration therefore
// shares the reader's position with frame_index and reset().
void register_playback(nb::module_& m) {
    nb::class_<PelionPlayback>(m, "PelionPlayback", kPlaybackDoc)
        .def("__init__", &init_playback, "rate"_a = nb::none(), "loopback"_a = nb::none(),
             "filter_points"_a = nb::none(),
             nb::sig("def __init__(self, rate: float | None = None, loopback: bool | None = None, "
                     "filter_points: bool | None = None) -> None"),
             kInitDoc)
        .def(
            "open",
            [](PelionPlayback& self, nb::handle file_path) {
                // path_text accepts str or os.PathLike. A failed open becomes IOError with the
                // chained error text.
                if (Status opened = self.open(path_text(file_path, "file_path")); !opened)
                    raise_io_error(opened.error().chained());
            },
            "file_path"_a, nb::sig("def open(self, file_path: str | os.PathLike[str]) -> None"),
            "Open a file for playback\n\nReplaces the open file only when the new one opens; "
            "raises IOError otherwise, and ValueError for a path that contains a NUL character.")
        .def(
            "reset",
            [](PelionPlayback& self) {
                if (Status reset = self.reset(); !reset) raise_io_error(reset.error().chained());
            },
            "Reset playback to the beginning of the file\n\nRaises IOError \"No file is open\" "
            "without a file.")
        .def(
            "__iter__", [](nb::handle self) { return nb::borrow(self); },
            nb::sig("def __iter__(self) -> PelionPlayback"))
        .def(
            "__next__",
            [](PelionPlayback& self) -> frame::PelionFrameWrapper {
                // sleep_interruptibly is handed to next as its wait function. An error result goes
                // through raise(), which prefers a pending Python exception over IOError.
                auto next = self.next(&sleep_interruptibly);
                if (!next) raise(next.error());
                // A null frame pointer with no error marks the end of the recording and becomes
                // StopIteration.
                if (*next == nullptr) throw nb::stop_iteration();
                return **next;
            },
            nb::sig("def __next__(self) -> PelionFrame"), "The next frame as a new PelionFrame.")
        .def_prop_ro(
            "is_open", [](const PelionPlayback& self) { return self.reader().is_file_open(); },
            "Check if a file is currently open")
        .def_prop_ro(
            "frame_index",
            [](const PelionPlayback& self) { return self.reader().current_frame_index(); },
            "Get the current frame index: the current frame's position in the file, frames read "
            "since opening or resetting minus 1 (0 when none), as `pelion view --frame` and "
            "`pelion info` count frames. The frame's own number from its header is "
            "PelionFrame.frame_index, which `pelion play` shows.")
        .def_prop_ro(
            "frame_timestamp",
            [](const PelionPlayback& self) {
                // Nanoseconds are converted to seconds as a double: 1'500'000'000 ns gives 1.5.
                return static_cast<double>(self.reader().current_timestamp_ns()) / 1e9;
            },
            "Get the current frame timestamp in seconds")
        .def_prop_ro(
            "rate", [](const PelionPlayback& self) { return self.options().rate; },
            nb::sig("def rate(self) -> float | None"), "Get playback rate")
        .def_prop_ro(
            "loopback", [](const PelionPlayback& self) { return self.options().loopback; },
            "Get loopback setting")
        .def(
            "__enter__", [](nb::handle self) { return nb::borrow(self); },
            nb::sig("def __enter__(self) -> PelionPlayback"))
        .def(
            "__exit__",
            [](PelionPlayback& self, nb::handle, nb::handle, nb::handle) {
                // Returning false tells Python not to suppress an exception raised inside the with
                // block.
                self.close();
                return false;
            },
            "_exc_type"_a.none(), "_exc_val"_a.none(), "_exc_tb"_a.none(),
            "Close the file; exceptions raised in the block pass through.")
        .def("__repr__", [](const PelionPlayback& self) {
            // Example: rate 1.0, loopback off, filtering on and no file give
            // "PelionPlayback(rate=Some(1.0), loopback=false, filter_points=true, is_open=false)",
            // since fmt writes bools as true and false.
            return fmt::format("PelionPlayback(rate={}, loopback={}, filter_points={}, is_open={})",
                               rate_text(self.options().rate), self.options().loopback,
                               self.options().filter_points, self.reader().is_file_open());
        });
}

}  // namespace pelion::python
