// The HTTP client: the one place where the program talks to the network.
//
// Every request gets a fresh client with the same settings, which no caller
// changes: 30 seconds to connect, redirects followed up to 5, TLS verified
// against the system's root certificates (plus those of QMM_CA_FILE, see
// common/services.h; verification is never switched off), only http and
// https (https only, redirects included, when the request asks for it).
// Commands wait for their requests, so no server may hold one for long: a
// text answer (get_text, post_text) must be complete within 60 seconds of
// the request's start ("no complete answer within 60 seconds"), and a
// download is given up once it has moved less than 1 KiB/s on average over
// 60 seconds ("slower than 1 KiB/s over 60 seconds"), headers included, so a
// server that stops sending or drips its answer never hangs the program.
// Only the headers given are sent, besides Host, the User-Agent and
// what a POST body needs (its length); in particular no Accept header. The
// usual proxy variables are honoured, except for 127.0.0.1 and localhost.
//
// Failures are texts for the player, with the stage at which they happened so
// callers can put their own prefix in front:
//   kRequest  the request failed: a transport error before the answer's
//             headers were complete ("<url>: <what went wrong>"), or a status
//             of 400 or above, whose body is not read:
//             "<url>: status code <n>", followed by " (redirected from <first
//             url>)" when redirects were followed (<url> is the address that
//             answered last)
//   kFile     the download file could not be created (the I/O error's text)
//   kBody     the body could not be read or written after the headers came:
//             cut off, too slow, over the 10 MiB limit of a text body, over
//             a download's size limit ("<url>: the download is larger than
//             <n> bytes"), or a write to the download file failed (the I/O
//             error's text)
// A time limit reached before the headers were complete is a kRequest
// failure, after that a kBody one; both read "<url>: <limit's text>".
// A request may also carry a deadline of its caller's (the end of a run of
// several requests): it is then given up at that time too, whichever comes
// first, with "<url>: no complete answer before the deadline" (at the stage
// a time limit's would be, and past_deadline set), and not sent at all once
// the deadline has passed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace http {

struct Request {
  std::string url;
  std::string user_agent;  // the service's fixed text (common/services.h)
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  bool https_only = false;  // refuse http, for the address and every redirect
  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt;  // see above
};

struct Error {
  enum class Stage { kRequest, kFile, kBody };
  Stage stage = Stage::kRequest;
  std::string text;
  // The answer's status when the failure is a status of 400 or above; 0 when
  // no status came back (no connection, a time limit, a cut-off answer) or
  // the answer came and could not be used.
  long status = 0;
  bool past_deadline = false;  // the request's deadline ended it
};

template <class T>
using HttpResult = Result<T, Error>;

// A body read whole as text is refused above this size.
inline constexpr std::size_t kMaxTextBody = 10u << 20;

// GET `request.url` and read the body as text: at most kMaxTextBody bytes
// (more is a kBody failure), bytes that are not UTF-8 replaced by U+FFFD.
HttpResult<std::string> get_text(const Request& request);

// GET `request.url` and stream the body into `file`, which is created (or
// truncated) only once the answer's status is known to be good. A body of
// more than `max_bytes` bytes is given up as soon as it passes them; 0 means
// the size is not known, and limits().max_download_bytes holds. On any
// failure after the file was created it is deleted again, so a broken
// download never leaves a partial file behind.
HttpResult<void> download_to_file(const Request& request, const std::filesystem::path& file,
                                  std::uint64_t max_bytes = 0);

// POST `body` to `request.url` (give the Content-Type among the headers) and
// read the answer as get_text does.
HttpResult<std::string> post_text(const Request& request, std::string_view body);

// The time limits above. Only tests change them (set_limits_for_testing);
// the player has no setting for them.
struct Limits {
  std::chrono::milliseconds text_answer{60'000};  // whole text answer, from the start
  std::chrono::milliseconds slow_window{60'000};  // a download's averaging window
  std::uint64_t slow_floor_bytes_per_second = 1024;
  // A download whose size nobody states (a loader or program build) is cut
  // off here, far above any real one, so an endless answer cannot fill the
  // disk.
  std::uint64_t max_download_bytes = std::uint64_t{512} << 20;
};
Limits limits();
// Tests only: replaces the limits process-wide; Limits{} restores them.
void set_limits_for_testing(const Limits& limits);

// A time span as the limits' texts give it: "60 seconds", "1 second",
// "0.25 seconds".
std::string seconds_text(std::chrono::milliseconds span);

}  // namespace http
