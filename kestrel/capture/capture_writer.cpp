// SPDX-License-Identifier: MIT
#include "capture_writer.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace {

// The writer takes a block that is filling slowly at least this often.
constexpr auto kHandOverPeriod = std::chrono::milliseconds(250);
// Emptied blocks up to this number keep their buffers for reuse, which saves an allocation for
// each block in steady traffic.
constexpr size_t kSpareBlocks = 4;

}  // namespace

std::unique_ptr<CaptureWriter> CaptureWriter::Start(const std::string& path, CaptureForm form,
                                                    FailureHandler onFailure, int* error) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        if (error)
            *error = errno;
        return nullptr;
    }
    if (error)
        *error = 0;
    return std::unique_ptr<CaptureWriter>(new CaptureWriter(path, form, fd, std::move(onFailure)));
}

CaptureWriter::CaptureWriter(std::string path, CaptureForm form, int fd, FailureHandler onFailure)
    : m_path(std::move(path)), m_form(form), m_fd(fd), m_onFailure(std::move(onFailure)) {
    m_front.bytes.reserve(kBlockBytes);
    // The thread starts last because Run uses the lock, the queue and the formatter at once, so
    // they must be constructed before it.
    m_thread = std::thread([this] { Run(); });
}

CaptureWriter::~CaptureWriter() {
    Stop();
}

int64_t CaptureWriter::StampLocked() {
    // The wall clock may be set back; a capture's stamps never go back.
    m_lastStamp = std::max(m_lastStamp, CaptureClockNow());
    return m_lastStamp;
}

// Returns with the lock held, though waiting for space releases it meanwhile. Fullness is tested
// before an append, not after, so one burst may carry the front past its limit: at 65535 bytes it
// still takes 1000 more, and the next call moves it to the queue.
bool CaptureWriter::MakeRoom(std::unique_lock<std::mutex>& lock) {
    // Once Stop has begun nothing more is taken, so what Stop writes is the whole capture.
    if (m_stopping || m_stopped)
        return false;
    if (!m_front.Full())
        return true;
    m_space.wait(lock, [this] { return m_stopping || m_stopped || m_queue.size() < kQueueBlocks; });
    if (m_stopping || m_stopped)
        return false;
    m_queue.push_back(std::move(m_front));
    if (!m_spare.empty()) {
        m_front = std::move(m_spare.back());
        m_spare.pop_back();
    } else {
        m_front = Block{};
        m_front.bytes.reserve(kBlockBytes);
    }
    m_work.notify_one();
    return true;
}

void CaptureWriter::Append(CaptureKind kind, const uint8_t* bytes, size_t count) {
    if (count == 0 || (m_form == CaptureForm::Raw && kind != CaptureKind::Received))
        return;
    std::unique_lock lock(m_mutex);
    if (!MakeRoom(lock))
        return;
    const bool wasEmpty = m_front.Empty();
    m_front.bytes.insert(m_front.bytes.end(), bytes, bytes + count);
    // The stamp is taken under the lock that also covers the insert, so records, bytes and times
    // share one order. The count is all that marks where this burst ends within the block's bytes.
    if (m_form == CaptureForm::Log)
        m_front.records.push_back({StampLocked(), kind, static_cast<uint32_t>(count)});
    // Only a writer with nothing in hand sleeps without a time-out: it must hear of the first
    // bytes, and of no later ones.
    if (wasEmpty && m_writerIdle)
        m_work.notify_one();
}

void CaptureWriter::LineErrors(uint32_t mask) {
    if (mask == 0 || m_form != CaptureForm::Log)
        return;
    std::unique_lock lock(m_mutex);
    if (!MakeRoom(lock))
        return;
    const bool wasEmpty = m_front.Empty();
    m_front.records.push_back({StampLocked(), CaptureKind::LineErrors, mask});
    if (wasEmpty && m_writerIdle)
        m_work.notify_one();
}

int CaptureWriter::Stop() {
    {
        std::lock_guard lock(m_mutex);
        if (m_joined)
            return m_error;
        m_stopping = true;
    }
    m_work.notify_one();
    // Callers waiting in MakeRoom wake, see m_stopping and return without adding their bytes.
    m_space.notify_all();
    // The join must happen without the lock, since Run takes it again after each write and could
    // not finish otherwise.
    m_thread.join();
    std::lock_guard lock(m_mutex);
    m_joined = true;
    m_stopped = true;
    // EINVAL and EROFS mean that the target cannot be synchronised, as with a pipe, not that data
    // was lost. An error from Run is kept, because the first failure is the one reported.
    if (fsync(m_fd) != 0 && m_error == 0 && errno != EINVAL && errno != EROFS)
        m_error = errno;
    if (close(m_fd) != 0 && m_error == 0 && errno != EINTR)
        m_error = errno;
    m_fd = -1;
    m_space.notify_all();
    return m_error;
}

void CaptureWriter::Run() {
    // Named, so that a look at the process's threads tells the capture's share apart.
    pthread_setname_np(pthread_self(), "kestrel-capture");
    std::string text;
    Block block;
    std::unique_lock lock(m_mutex);
    while (!m_stopped) {
        if (m_queue.empty() && !m_stopping) {
            // With nothing to write and no line open, the thread sleeps until bytes come, then
            // gives the front up to 250 ms to fill. An open line rules out the endless sleep,
            // because someone must still end it after a pause.
            if (m_front.Empty() && !m_formatter.HasOpenLine()) {
                m_writerIdle = true;
                m_work.wait(lock, [this] { return m_stopping || !m_front.Empty(); });
                m_writerIdle = false;
            }
            m_work.wait_for(lock, kHandOverPeriod,
                            [this] { return m_stopping || !m_queue.empty(); });
        }
        // Nothing handed over later can be older than this.
        const int64_t now = CaptureClockNow();
        // One block at a time, so the blocks in hand and in the queue stay within the bound.
        const bool takeFront = m_queue.empty();
        if (!takeFront) {
            block = std::move(m_queue.front());
            m_queue.pop_front();
        } else if (!m_front.Empty()) {
            block = std::move(m_front);
            m_front = Block{};
            if (!m_spare.empty()) {
                m_front = std::move(m_spare.back());
                m_spare.pop_back();
            }
        }
        // Queued blocks go first and the front last: with three queued blocks and a part-filled
        // front, the fourth round is the last. MakeRoom refuses everything once m_stopping is set,
        // so nothing can follow it.
        const bool last = m_stopping && takeFront;
        m_space.notify_all();
        // Formatting and disk writes run unlocked, so callers can go on filling the front
        // meanwhile.
        lock.unlock();

        int failure = 0;
        if (!Write(block, text))
            failure = errno;
        if (failure == 0 && m_form == CaptureForm::Log) {
            if (last)
                m_formatter.EndLine(text);
            else if (takeFront)
                m_formatter.EndLineIfPaused(now, text);
            if (!WriteOut(text.data(), text.size()))
                failure = errno;
        }
        text.clear();
        block.bytes.clear();
        block.records.clear();

        lock.lock();
        // A round that took nothing has a block without a buffer, which is not worth keeping.
        if (m_spare.size() < kSpareBlocks && block.bytes.capacity() != 0)
            m_spare.push_back(std::move(block));
        block = Block{};
        if (failure != 0) {
            m_error = failure;
            // Set under the lock before the waiting callers are woken, so they give up instead of
            // queueing blocks that no thread would take.
            m_stopped = true;
            m_queue.clear();
            m_front = Block{};
            m_space.notify_all();
            // The handler runs unlocked, so it may hand over bytes without a deadlock; they are
            // dropped.
            lock.unlock();
            if (m_onFailure)
                m_onFailure(failure);
            return;
        }
        if (last)
            return;
    }
}

bool CaptureWriter::Write(const Block& block, std::string& text) {
    if (m_form == CaptureForm::Raw)
        return WriteOut(reinterpret_cast<const char*>(block.bytes.data()), block.bytes.size());
    // The offset walks the shared byte array as the records claim it: 5 received bytes, an error
    // mask and 3 sent bytes use offsets 0 to 4, none, and 5 to 7.
    size_t offset = 0;
    for (const Record& r : block.records) {
        if (r.kind == CaptureKind::LineErrors) {
            m_formatter.AddLineErrors(r.usec, r.value, text);
            continue;
        }
        m_formatter.AddBytes(r.kind, r.usec, block.bytes.data() + offset, r.value, text);
        offset += r.value;
    }
    // The text of a block is written with the block's end (Run); a long one on the way.
    if (text.size() < kBlockBytes)
        return true;
    const bool ok = WriteOut(text.data(), text.size());
    text.clear();
    return ok;
}

bool CaptureWriter::WriteOut(const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(m_fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A write that takes nothing would repeat forever and sets no errno, so it is turned into
        // a failure with a code of its own.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        // A write may take only a part: if 600 of 1000 bytes went out, the next round offers the
        // remaining 400.
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}
