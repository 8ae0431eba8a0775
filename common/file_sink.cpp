/*
 * Chunks go to the temporary file in the calling thread until the accepted total reaches
 * kLongText; after that, one writer thread takes them one at a time through pending_, and their
 * storage comes back as spare_ for the caller to refill. The first write error is kept, stops
 * later writes, and is raised by the next accept or by finish.
 */
#include "common/file_sink.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "common/file_descriptor.h"
#include "common/gil.h"
#include "common/os_error.h"

namespace brenvik {
namespace {

// A text past this size is written by the writer thread.
constexpr size_t kLongText = size_t{1} << 20;

}  // namespace

FileSink::~FileSink() { stop_writer(); }

void FileSink::write_here(const JsonChunk& chunk) {
    int error_number = without_gil([&] { return write_all(file_.fd(), chunk.data.get(), chunk.size) ? 0 : errno; });
    if (error_number != 0) raise_os_error(error_number, file_.target());
}

bool FileSink::start_writer() {
    try {
        writer_ = std::thread([this] { writer_loop(); });
        return true;
    } catch (const std::system_error&) {
        return false;  // no thread to be had: the chunks are written here
    }
}

void FileSink::accept(JsonChunk& chunk) {
    accepted_ += chunk.size;
    // The count includes this chunk: with chunks of 300 KiB, the fourth brings the total to 1200
    // KiB, past 1 MiB, and starts the writer. When no thread can be had, each later call tries
    // again and writes here.
    if (!writer_.joinable() && (accepted_ < kLongText || !start_writer())) return write_here(chunk);
    std::unique_lock<std::mutex> lock(mutex_);
    if (has_pending_) {
        // The mutex is dropped before the interpreter lock is released and retaken only after it
        // is back, so it is never held while waiting for the interpreter lock.
        lock.unlock();
        without_gil([&] {
            std::unique_lock<std::mutex> waiting(mutex_);
            changed_.wait(waiting, [&] { return !has_pending_; });
        });
        lock.lock();
    }
    if (error_number_ != 0) raise_os_error(error_number_, file_.target());
    std::swap(pending_, chunk);
    has_pending_ = true;
    // The storage the writer is done with is filled next.
    std::swap(chunk, spare_);
    changed_.notify_all();
}

void FileSink::writer_loop() {
    for (;;) {
        JsonChunk work;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return has_pending_ || stopping_; });
            // A stop that finds a chunk still pending writes that chunk first.
            if (!has_pending_) return;
            work = std::move(pending_);
        }
        int error_number = 0;
        if (error_number_ != 0) {
            // Nothing more is written after a failed write.
        } else if (!write_all(file_.fd(), work.data.get(), work.size)) {
            error_number = errno;
        } else {
            // Writeback starts now, while the next chunk is being made.
            ::sync_file_range(file_.fd(), written_, static_cast<off_t>(work.size), SYNC_FILE_RANGE_WRITE);
            written_ += static_cast<off_t>(work.size);
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (error_number_ == 0) error_number_ = error_number;
        has_pending_ = false;
        // Its storage, emptied, becomes the spare that accept hands back to the caller.
        work.size = 0;
        spare_ = std::move(work);
        changed_.notify_all();
    }
}

void FileSink::stop_writer() {
    if (!writer_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    without_gil([&] { writer_.join(); });
}

void FileSink::finish() {
    stop_writer();
    if (error_number_ != 0) raise_os_error(error_number_, file_.target());
}

}  // namespace brenvik
