#include "tools/desktopdrive/PulseTestSource.hpp"

#include "platform/base/Environment.hpp"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <mutex>
#include <thread>
#include <stdexcept>
#include <unistd.h>

namespace desktopdrive {

struct PulseTestSource::Connection {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  Connection() {
    loop = pa_threaded_mainloop_new();
    if (!loop || pa_threaded_mainloop_start(loop) < 0)
      throw std::runtime_error("no PulseAudio loop");
    pa_threaded_mainloop_lock(loop);
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Dictello test source");
    pa_context_set_state_callback(
        context,
        [](pa_context*, void* l) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0);
        },
        loop);
    const auto server = platform::environmentValue("PULSE_SERVER");
    bool ready = pa_context_connect(context, server ? server->c_str() : nullptr,
                                    PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    while (ready) {
      const pa_context_state_t state = pa_context_get_state(context);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state))
        ready = false;
      else
        pa_threaded_mainloop_wait(loop);
    }
    pa_threaded_mainloop_unlock(loop);
    if (!ready) {
      release();
      throw std::runtime_error("cannot connect to the PulseAudio server");
    }
  }

  ~Connection() { release(); }

  void release() {
    if (!loop) return;
    pa_threaded_mainloop_lock(loop);
    if (context) {
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
      context = nullptr;
    }
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
    loop = nullptr;
  }

  // With the loop locked: waits for the operation to end.
  void await(pa_operation* operation) {
    if (!operation) throw std::runtime_error(pa_strerror(pa_context_errno(context)));
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
      pa_threaded_mainloop_wait(loop);
    pa_operation_unref(operation);
  }
};

// Writes the FIFO in real time: one 1,024-frame block per block duration, queued samples
// first, silence when none are queued.
struct PulseTestSource::Feeder {
  Feeder(const std::string& fifo, std::uint32_t rate) {
    fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + fifo);
    thread = std::thread([this, rate] { run(rate); });
  }
  ~Feeder() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    thread.join();
    close(fd);
  }
  void queue(const std::vector<float>& samples) {
    std::lock_guard lock(mutex);
    queued.insert(queued.end(), samples.begin(), samples.end());
  }
  std::size_t queuedCount() {
    std::lock_guard lock(mutex);
    return queued.size();
  }
  void run(std::uint32_t rate) {
    constexpr std::size_t kBlock = 1024;
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(kBlock) / rate));
    auto next = std::chrono::steady_clock::now();
    std::vector<float> block(kBlock);
    std::unique_lock lock(mutex);
    while (!stopping) {
      for (float& sample : block) {
        sample = queued.empty() ? 0.0f : queued.front();
        if (!queued.empty()) queued.pop_front();
      }
      lock.unlock();
      const char* bytes = reinterpret_cast<const char*>(block.data());
      std::size_t left = block.size() * sizeof(float);
      while (left > 0) {
        // A suspended source reads nothing: wait for room without blocking the stop.
        pollfd room{fd, POLLOUT, 0};
        const int ready = poll(&room, 1, 50);
        if (ready < 0 && errno != EINTR) return;
        if (ready <= 0) {
          std::lock_guard stopLock(mutex);
          if (stopping) return;
          continue;
        }
        if ((room.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;  // the module went away
        const ssize_t n = write(fd, bytes, left);
        if (n <= 0) return;
        bytes += n;
        left -= static_cast<std::size_t>(n);
      }
      next += period;
      lock.lock();
      wake.wait_until(lock, next, [this] { return stopping; });
    }
  }

  int fd = -1;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<float> queued;  // guarded by mutex
  bool stopping = false;     // guarded by mutex
  std::thread thread;
};

namespace {

std::string uniqueName() {
  static std::atomic<int> counter{0};
  return "dictello_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

struct LoadResult {
  pa_threaded_mainloop* loop;
  std::uint32_t index = PA_INVALID_INDEX;
};

}  // namespace

PulseTestSource::PulseTestSource(std::unique_ptr<Connection> connection, std::string module,
                                 std::string args, std::string sourceName)
    : connection_(std::move(connection)), sourceName_(std::move(sourceName)) {
  LoadResult result{connection_->loop};
  pa_threaded_mainloop_lock(connection_->loop);
  connection_->await(pa_context_load_module(
      connection_->context, module.c_str(), args.c_str(),
      [](pa_context*, std::uint32_t index, void* data) {
        auto* r = static_cast<LoadResult*>(data);
        r->index = index;
        pa_threaded_mainloop_signal(r->loop, 0);
      },
      &result));
  pa_threaded_mainloop_unlock(connection_->loop);
  if (result.index == PA_INVALID_INDEX) throw std::runtime_error("the server refused " + module);
  moduleIndex_ = result.index;
  loaded_ = true;
}

std::unique_ptr<PulseTestSource> PulseTestSource::sine(std::uint32_t rate, std::uint32_t frequency,
                                                       std::string name) {
  if (name.empty()) name = uniqueName();
  const std::string args = "source_name=" + name + " rate=" + std::to_string(rate) +
                           " frequency=" + std::to_string(frequency);
  return std::unique_ptr<PulseTestSource>(
      new PulseTestSource(std::make_unique<Connection>(), "module-sine-source", args, name));
}

std::unique_ptr<PulseTestSource> PulseTestSource::fed(std::uint32_t rate, std::string name) {
  if (name.empty()) name = uniqueName();
  const auto session = platform::environmentValue("DICTELLO_SESSION_DIR");
  const std::string fifo =
      (session && !session->empty() ? *session : std::string("/tmp")) + "/" + name + ".fifo";
  unlink(fifo.c_str());  // the module makes the FIFO itself and refuses an existing file
  const std::string args = "source_name=" + name + " file=" + fifo +
                           " rate=" + std::to_string(rate) + " channels=1 format=float32le";
  std::unique_ptr<PulseTestSource> source(
      new PulseTestSource(std::make_unique<Connection>(), "module-pipe-source", args, name));
  source->feeder_ = std::make_unique<Feeder>(fifo, rate);
  return source;
}

PulseTestSource::~PulseTestSource() {
  try {
    unload();
  } catch (...) {
  }
}

void PulseTestSource::unload() {
  feeder_.reset();
  if (!loaded_) return;
  loaded_ = false;
  pa_threaded_mainloop_lock(connection_->loop);
  pa_threaded_mainloop* loop = connection_->loop;
  connection_->await(pa_context_unload_module(
      connection_->context, moduleIndex_,
      [](pa_context*, int, void* l) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0);
      },
      loop));
  pa_threaded_mainloop_unlock(loop);
}

void PulseTestSource::killRecordingStreams() {
  struct Query {
    pa_threaded_mainloop* loop;
    std::string source;
    std::uint32_t sourceIndex = PA_INVALID_INDEX;
    std::vector<std::uint32_t> outputs;
  } query{connection_->loop, sourceName_};
  pa_threaded_mainloop_lock(query.loop);
  connection_->await(pa_context_get_source_info_by_name(
      connection_->context, sourceName_.c_str(),
      [](pa_context*, const pa_source_info* info, int eol, void* data) {
        auto* q = static_cast<Query*>(data);
        if (eol == 0 && info) q->sourceIndex = info->index;
        pa_threaded_mainloop_signal(q->loop, 0);
      },
      &query));
  connection_->await(pa_context_get_source_output_info_list(
      connection_->context,
      [](pa_context*, const pa_source_output_info* info, int eol, void* data) {
        auto* q = static_cast<Query*>(data);
        if (eol == 0 && info && info->source == q->sourceIndex) q->outputs.push_back(info->index);
        pa_threaded_mainloop_signal(q->loop, 0);
      },
      &query));
  for (std::uint32_t output : query.outputs) {
    connection_->await(pa_context_kill_source_output(
        connection_->context, output,
        [](pa_context*, int, void* l) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0);
        },
        query.loop));
  }
  pa_threaded_mainloop_unlock(query.loop);
}

void PulseTestSource::play(const std::vector<float>& samples) {
  if (!feeder_) throw std::logic_error("play() needs a fed source");
  feeder_->queue(samples);
}

std::size_t PulseTestSource::queuedFrames() const {
  if (!feeder_) throw std::logic_error("queuedFrames() needs a fed source");
  return feeder_->queuedCount();
}

}  // namespace desktopdrive
