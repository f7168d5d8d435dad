#include "display/playback.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "display/art_charset.h"
#include "display/caller_session.h"

namespace kromlet {

namespace {

// What playback holds of the art at a time, whatever the file's size (more
// only when one chunk is larger).
constexpr std::size_t kBlock = 64 * 1024;

// The poll of a chunk that is already due: what has arrived, and no wait.
constexpr Duration kLookOnly = std::chrono::nanoseconds(1);

// The art read ahead into one buffer, taken from its front. The buffer is not cleared
// first: a small art touches a page of it, not the whole block.
class ArtBuffer {
 public:
  ArtBuffer(Reader& art, std::size_t capacity)
      : art_(art), buf_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)),
        capacity_(capacity) {}

  // Reads until `want` bytes wait (at most the capacity) or the art ends.
  Error fill(std::size_t want) {
    want = std::min(want, capacity_);
    if (waiting() >= want || ended_) return {};
    std::memmove(buf_.get(), buf_.get() + begin_, waiting());
    end_ -= begin_;
    begin_ = 0;
    while (end_ < want) {
      IoResult r = art_.read(ByteBuffer(buf_.get() + end_, capacity_ - end_));
      end_ += std::min(r.n, capacity_ - end_);
      if (is(r.err, errEOF())) {
        ended_ = true;
        break;
      }
      if (!r.err.ok()) return r.err;
    }
    return {};
  }

  // Up to n of the waiting bytes; valid until the next fill.
  ByteView take(std::size_t n) {
    n = std::min(n, waiting());
    ByteView v(buf_.get() + begin_, n);
    begin_ += n;
    return v;
  }

  bool done() const { return ended_ && waiting() == 0; }

 private:
  std::size_t waiting() const { return end_ - begin_; }

  Reader& art_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t capacity_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
};

}  // namespace

IoResult ANSIFile::read(ByteBuffer buf) {
  if (buf.empty()) return {};
  if (pos_ >= size_) return {0, errEOF()};
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size_ - pos_));
  if (!f_) {
    std::memcpy(buf.data(), whole_.data() + pos_, want);
    pos_ += want;
    return {want, {}};
  }
  errno = 0;
  const std::size_t got = std::fread(buf.data(), 1, want, f_.get());
  pos_ += got;
  if (got > 0) return {got, {}};
  const std::string context = "ANSI file " + name_;
  if (std::ferror(f_.get())) return {0, wrap(context, errnoError(errno != 0 ? errno : EIO))};
  return {0, wrap(context, Error::message("it ends after " + std::to_string(pos_) + " of " +
                                          std::to_string(size_) + " bytes"))};
}

Result<bool> ANSIFile::judgeUTF8() {
  UTF8Judge judge;
  if (!f_) {
    judge.feed(asBytes(std::string_view(whole_).substr(0, size_)));
    return {judge.isUTF8(), {}};
  }
  std::vector<std::uint8_t> block(kBlock);
  const std::uint64_t from = pos_;
  while (!judge.ruledOut()) {
    IoResult r = read(block);
    if (is(r.err, errEOF())) break;
    if (!r.err.ok()) return {false, r.err};
    judge.feed(ByteView(block.data(), r.n));
  }
  if (Error e = seekFile(f_.get(), from); !e.ok()) return {false, wrap("ANSI file " + name_, e)};
  pos_ = from;
  return {judge.isUTF8(), {}};
}

Result<ANSIFile> loadANSI(const std::string& path, const std::string& name) {
  ANSIFile art;
  art.name_ = name;
  auto [f, err] = openForRead(path);
  if (!err.ok()) return {{}, pathError("open", name, err)};
  auto [info, infoErr] = fileInfo(f.get());
  if (!infoErr.ok()) return {{}, pathError("read", name, infoErr)};
  if (!info.regular || info.size == 0) {
    // Its size says nothing (a file under /proc reads as empty but is not):
    // read it to its end, within bounds, then cut what comes off.
    auto [whole, readErr] = readToEndWithin(f.get(), kMostUnsized, kUnsizedReadLimit);
    if (!readErr.ok()) return {{}, pathError("read", name, readErr)};
    art.whole_ = std::move(whole);
    art.size_ = stripSAUCE(art.whole_).size();
    return {std::move(art), {}};
  }
  const std::uint64_t size = info.size;
  // One read of the tail finds everything that comes off the end.
  const std::uint64_t tailStart = size - std::min<std::uint64_t>(size, kSAUCETail);
  std::string tail(static_cast<std::size_t>(size - tailStart), '\0');
  if (!tail.empty()) {
    if (Error e = seekFile(f.get(), tailStart); !e.ok()) return {{}, pathError("read", name, e)};
    errno = 0;
    // A file cut meanwhile is taken as it now is.
    tail.resize(std::fread(tail.data(), 1, tail.size(), f.get()));
    if (std::ferror(f.get()))
      return {{}, pathError("read", name, errnoError(errno != 0 ? errno : EIO))};
    if (Error e = seekFile(f.get(), 0); !e.ok()) return {{}, pathError("read", name, e)};
  }
  art.size_ = tailStart + stripSAUCE(tail).size();
  art.f_ = std::move(f);
  return {std::move(art), {}};
}

std::string_view stripSAUCE(std::string_view data) {
  std::size_t len = data.size();
  if (len >= 128 && data.substr(len - 128, 7) == "SAUCE00") {
    std::size_t comments = static_cast<std::uint8_t>(data[len - 24]);
    std::size_t cut = comments == 0 ? 128 : 133 + 64 * comments;
    // A record announcing more comment lines than the file holds loses only itself.
    len -= len >= cut ? cut : 128;
  }
  if (len >= 1 && data[len - 1] == '\x1a') --len;
  return data.substr(0, len);
}

Pacing pacingFor(std::int32_t baud) {
  std::int32_t cps = baud / 10;
  if (cps == 0) cps = 1;
  std::int32_t chunk = cps / 60;
  if (chunk == 0) chunk = 1;
  return {cps, chunk, static_cast<std::int64_t>(chunk) * 1'000'000'000 / cps};
}

Error playANSI(Session& s, Reader& art, std::int32_t baud) {
  if (baud <= 0) {
    // No pace: each block goes out as it is read.
    ArtBuffer blocks(art, kBlock);
    for (;;) {
      if (Error err = blocks.fill(kBlock); !err.ok()) return err;
      if (blocks.done()) return {};
      if (Error err = s.write(blocks.take(kBlock)).err; !err.ok()) return err;
    }
  }

  const Pacing p = pacingFor(baud);
  const auto chunk = static_cast<std::size_t>(p.chunk);
  ArtBuffer blocks(art, std::max(kBlock, chunk));
  if (Error err = blocks.fill(chunk); !err.ok()) return err;
  if (blocks.done()) return {};
  const Duration interval(p.intervalNs);
  Clock::time_point next = Clock::now();
  for (;;) {
    if (Error err = s.write(blocks.take(chunk)).err; !err.ok()) return err;
    // Read ahead before the wait: the last chunk is known as the last, and
    // no wait follows it.
    if (Error err = blocks.fill(chunk); !err.ok()) return err;
    if (blocks.done()) return {};
    // Due times are absolute, so slow writes are caught up rather than drifting.
    next += interval;
    // One wait, ended by the due time or by the caller's first key. A chunk
    // already due still looks once, without waiting: a playback that runs
    // behind (a slow caller, a busy machine) must not miss the space bar.
    const Duration left = next - Clock::now();
    auto [pressed, err] = s.pollSpace(std::max(left, kLookOnly));
    if (!err.ok()) return err;
    if (pressed) return {};
    // Back early: the stream's wait ended short of the due time (the
    // console counts whole milliseconds). Sleep the rest instead of
    // polling again.
    if (left > Duration::zero()) std::this_thread::sleep_until(next);
  }
}

}  // namespace kromlet
