#pragma once
// Small .nemo archives made in memory, for the checkpoint readers' tests and fuzz seeds: a
// tar writer (ustar headers, a pax header before a member when asked), a zip writer that lays
// entries out as torch.save does (local headers with the data-descriptor flag and zero
// sizes, data on 64-byte boundaries, zip64 end records), the pickle of a state dict as
// torch.save writes it, and gzip. Whoever includes it links zlib.

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport::nemo {

// ---- tar ----

struct TarMember {
  std::string name;  // stored as given; at most 100 bytes (longer ones go in `pax` or `prefix`)
  std::string data;
  char type = '0';
  std::string pax;     // the records of a pax header written just before it; empty for none
  std::string prefix;  // the ustar prefix field
  std::optional<std::uint64_t> sizeField;  // what the header's size says; the data's size if unset
};

inline std::string paxRecord(std::string_view key, std::string_view value) {
  // The length counts itself: try the digits of the rest, then of the result.
  const std::size_t rest = key.size() + value.size() + 3;
  std::size_t length = rest + std::to_string(rest).size();
  if (std::to_string(length).size() != std::to_string(rest).size()) ++length;
  return std::to_string(length) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

inline std::string tarHeader(const TarMember& m) {
  std::string h(512, '\0');
  const auto put = [&](std::size_t at, std::string_view text) {
    std::memcpy(h.data() + at, text.data(), text.size());
  };
  const auto octal = [&](std::size_t at, std::size_t width, std::uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(width - 1),
                  static_cast<unsigned long long>(value));
    put(at, text);
  };
  if (m.name.size() > 100 || m.prefix.size() > 155) throw std::logic_error("tar name too long");
  put(0, m.name);
  octal(100, 8, 0644);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, m.sizeField.value_or(m.data.size()));
  octal(136, 12, 1700000000);
  h[156] = m.type;
  put(257, std::string_view("ustar\0"
                            "00",
                            8));
  put(345, m.prefix);
  put(148, "        ");
  unsigned sum = 0;
  for (const char c : h) sum += static_cast<unsigned char>(c);
  char checksum[8];
  std::snprintf(checksum, sizeof checksum, "%06o", sum);
  put(148, std::string_view(checksum, 7));
  return h;
}

inline std::string padded(std::string bytes, std::size_t block) {
  bytes.resize((bytes.size() + block - 1) / block * block, '\0');
  return bytes;
}

// The members, two zero blocks, and zeros up to a multiple of 10,240 bytes, as tarfile ends.
inline std::string tar(const std::vector<TarMember>& members) {
  std::string out;
  for (const auto& m : members) {
    if (!m.pax.empty()) {
      out += tarHeader({.name = "././@PaxHeader", .data = m.pax, .type = 'x'});
      out += padded(m.pax, 512);
    }
    out += tarHeader(m);
    out += padded(m.data, 512);
  }
  out += std::string(1024, '\0');
  return padded(out, 10240);
}

// ---- zip, as torch.save writes it ----

struct ZipEntry {
  std::string name;
  std::string data;
  std::uint16_t method = 0;
};

inline void little(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(i < 8 ? value >> (8 * i) & 0xFF : 0);
}

inline std::string zip(const std::vector<ZipEntry>& entries) {
  std::string out, directory;
  for (const auto& e : entries) {
    const std::uint64_t local = out.size();
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    // The extra field pads the data to a 64-byte boundary.
    const std::size_t pad = (64 - (local + 30 + e.name.size() + 4) % 64) % 64;
    little(out, 0x04034B50, 4);
    little(out, 45, 2);
    little(out, 0x0808, 2);
    little(out, e.method, 2);
    little(out, 0, 4);   // time, date
    little(out, 0, 12);  // crc, sizes: in the central directory
    little(out, e.name.size(), 2);
    little(out, 4 + pad, 2);
    out += e.name;
    out += "FB";
    little(out, pad, 2);
    out += std::string(pad, 'Z');
    out += e.data;
    little(directory, 0x02014B50, 4);
    little(directory, 45, 2);
    little(directory, 45, 2);
    little(directory, 0x0808, 2);
    little(directory, e.method, 2);
    little(directory, 0, 4);
    little(directory, crc, 4);
    little(directory, e.data.size(), 4);
    little(directory, e.data.size(), 4);
    little(directory, e.name.size(), 2);
    little(directory, 0, 2);  // extra
    little(directory, 0, 2);  // comment
    little(directory, 0, 2);  // disk
    little(directory, 0, 6);  // attributes
    little(directory, local, 4);
    directory += e.name;
  }
  const std::uint64_t directoryAt = out.size();
  out += directory;
  const std::uint64_t zip64At = out.size();
  little(out, 0x06064B50, 4);
  little(out, 44, 8);
  little(out, 45, 2);
  little(out, 45, 2);
  little(out, 0, 8);  // disks
  little(out, entries.size(), 8);
  little(out, entries.size(), 8);
  little(out, directory.size(), 8);
  little(out, directoryAt, 8);
  little(out, 0x07064B50, 4);
  little(out, 0, 4);
  little(out, zip64At, 8);
  little(out, 1, 4);
  little(out, 0x06054B50, 4);
  little(out, 0, 4);
  little(out, entries.size(), 2);
  little(out, entries.size(), 2);
  little(out, directory.size(), 4);
  little(out, directoryAt, 4);
  little(out, 0, 2);
  return out;
}

// ---- the pickle of a state dict ----

struct Tensor {
  std::string key;
  std::string storageKey;
  std::int64_t storageElements = 0;
  std::vector<std::int64_t> shape, stride;
  std::int64_t offset = 0;
  std::string storageType = "FloatStorage";
};

// Pickle opcodes appended one by one.
struct Pickle {
  std::string bytes = "\x80\x02";

  Pickle& op(std::string_view code) {
    bytes += code;
    return *this;
  }
  Pickle& global(std::string_view module, std::string_view name) {
    return op("c").op(module).op("\n").op(name).op("\n");
  }
  Pickle& string(std::string_view text) {
    bytes += 'X';
    little(bytes, text.size(), 4);
    bytes += text;
    return *this;
  }
  Pickle& integer(std::int64_t value) {
    if (value >= 0 && value < 256) {
      bytes += 'K';
      little(bytes, static_cast<std::uint64_t>(value), 1);
    } else if (value >= 0 && value < 65536) {
      bytes += 'M';
      little(bytes, static_cast<std::uint64_t>(value), 2);
    } else if (value >= INT32_MIN && value <= INT32_MAX) {
      bytes += 'J';
      little(bytes, static_cast<std::uint64_t>(value), 4);
    } else {
      bytes += "\x8A\x08";
      little(bytes, static_cast<std::uint64_t>(value), 8);
    }
    return *this;
  }
  Pickle& integers(const std::vector<std::int64_t>& values) {
    op("(");
    for (const auto v : values) integer(v);
    return op("t");
  }
  Pickle& put(std::uint8_t index) { return op("q").op(std::string(1, static_cast<char>(index))); }
  Pickle& get(std::uint8_t index) { return op("h").op(std::string(1, static_cast<char>(index))); }
};

struct PickleOptions {
  bool metadata = true;  // the BUILD that sets _metadata
  bool seventhArgument = false;
};

// As torch.save writes a state dict: the globals memoized at their first use, a SETITEMS
// of the tensors, then the BUILD of the _metadata.
inline std::string stateDictPickle(const std::vector<Tensor>& tensors, PickleOptions options = {}) {
  Pickle p;
  p.global("collections", "OrderedDict").put(0).op(")R").put(1).op("(");
  std::map<std::string, std::uint8_t> memo;
  std::uint8_t next = 2;
  const auto global = [&](const std::string& module, const std::string& name) {
    const auto found = memo.find(module + "." + name);
    if (found != memo.end()) {
      p.get(found->second);
      return;
    }
    p.global(module, name).put(next);
    memo[module + "." + name] = next++;
  };
  for (const auto& t : tensors) {
    p.string(t.key);
    global("torch._utils", "_rebuild_tensor_v2");
    p.op("((").string("storage");
    global("torch", t.storageType);
    p.string(t.storageKey).string("cpu").integer(t.storageElements).op("tQ");
    p.integer(t.offset).integers(t.shape).integers(t.stride).op("\x89").get(0).op(")R");
    if (options.seventhArgument) p.op("}");
    p.op("tR");
  }
  p.op("u");
  if (options.metadata) {
    p.op("}").string("_metadata").get(0).op(")R(").string("").op("}").string("version");
    p.integer(1).op("su");
    p.op("sb");
  }
  return p.op(".").bytes;
}

// A torch.save zip under `folder`: data.pkl, the storages as data/<key>, and the version.
inline std::string checkpointZip(const std::string& pickle,
                                 const std::map<std::string, std::string>& storages,
                                 const std::string& folder = "archive",
                                 std::vector<ZipEntry> extra = {}) {
  std::vector<ZipEntry> entries = {{folder + "/data.pkl", pickle}};
  for (const auto& [key, bytes] : storages) entries.push_back({folder + "/data/" + key, bytes});
  entries.push_back({folder + "/version", "3\n"});
  for (auto& e : extra) entries.push_back(std::move(e));
  return zip(entries);
}

// A .nemo as NeMo writes it: the folder "./", the config, the weights, each after a pax header.
inline std::string nemoArchive(const std::string& weights,
                               const std::string& config = "sample_rate: 16000\n") {
  const std::string pax = paxRecord("mtime", "1700000000.25");
  return tar({{.name = "./", .type = '5', .pax = pax},
              {.name = "./model_config.yaml", .data = config, .pax = pax},
              {.name = "./model_weights.ckpt", .data = weights, .pax = pax}});
}

template <typename T>
std::string rawBytes(const std::vector<T>& values) {
  std::string bytes(values.size() * sizeof(T), '\0');
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

inline std::string gzip(std::string_view bytes) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (result != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

}  // namespace testsupport::nemo
