#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>

#include "array_impl.h"
#include "mx/io.h"
#include "mx/ops.h"
#include "mx/transforms.h"
#include "prims.h"

namespace mx {

namespace detail {
void add_external_memory(long delta);
}

namespace {

using json = nlohmann::json;

[[noreturn]] void bad(const std::string& file, const std::string& what) {
    throw std::runtime_error("[load_safetensors] " + what + " in " + file);
}

void check_extension(const std::string& file, const char* op) {
    auto slash = file.find_last_of('/');
    auto dot = file.find_last_of('.');
    std::string ext = (dot == std::string::npos || (slash != std::string::npos && dot < slash)) ? "" : file.substr(dot + 1);
    if (ext != "safetensors")
        throw std::runtime_error(std::string("[") + op + "] Unsupported file format \"" + ext +
                                 "\" (expected the extension \"safetensors\"): " + file);
}

struct StDtype {
    const char* name;
    Dtype dtype;  // as stored
    bool fp8;
};

const StDtype* find_dtype(const std::string& s) {
    static const StDtype table[] = {
        {"BOOL", bool_, false},   {"U8", uint8, false},    {"I8", int8, false},      {"U16", uint16, false},
        {"I16", int16, false},    {"U32", uint32, false},  {"I32", int32, false},    {"U64", uint64, false},
        {"I64", int64, false},    {"F16", float16, false}, {"BF16", bfloat16, false}, {"F32", float32, false},
        {"F64", float64, false},  {"F8_E4M3", uint8, true},
    };
    for (auto& d : table)
        if (s == d.name) return &d;
    return nullptr;
}

const char* dtype_str(Dtype t) {
    switch (t.val()) {
        case Dtype::Val::bool_: return "BOOL";
        case Dtype::Val::uint8: return "U8";
        case Dtype::Val::int8: return "I8";
        case Dtype::Val::uint16: return "U16";
        case Dtype::Val::int16: return "I16";
        case Dtype::Val::uint32: return "U32";
        case Dtype::Val::int32: return "I32";
        case Dtype::Val::uint64: return "U64";
        case Dtype::Val::int64: return "I64";
        case Dtype::Val::float16: return "F16";
        case Dtype::Val::bfloat16: return "BF16";
        case Dtype::Val::float32: return "F32";
        case Dtype::Val::float64: return "F64";
    }
    return "?";
}

struct Mapping {
    void* base = nullptr;
    size_t size = 0;
    ~Mapping() {
        if (base && size) munmap(base, size);
    }
};

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

constexpr size_t kHugeChunk = size_t(2) << 20;

}  // namespace

SafetensorsLoad load_safetensors(const std::string& file, StreamOrDevice) {
    check_extension(file, "load_safetensors");
    Fd fd;
    fd.fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd.fd < 0) throw std::runtime_error("[load_safetensors] Failed to open " + file + ": " + std::strerror(errno));
    struct stat st;
    if (fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) bad(file, "Not a regular file");
    uint64_t fsize = static_cast<uint64_t>(st.st_size);
    if (fsize < 8) bad(file, "File too small for a header");
    auto map = std::make_shared<Mapping>();
    map->base = mmap(nullptr, fsize, PROT_READ, MAP_PRIVATE, fd.fd, 0);
    if (map->base == MAP_FAILED) {
        map->base = nullptr;
        bad(file, std::string("Cannot map the file: ") + std::strerror(errno));
    }
    map->size = fsize;
    // Pages read in through this mapping come as 2 MiB folios where the file system allows:
    // products streaming the weights then miss the TLB a 512th as often.
    if (fsize >= kHugeChunk) madvise(map->base, fsize, MADV_HUGEPAGE);
    const unsigned char* bytes = static_cast<const unsigned char*>(map->base);
    uint64_t hlen = 0;
    for (int i = 7; i >= 0; --i) hlen = (hlen << 8) | bytes[i];
    constexpr uint64_t kMaxHeader = 100000000;
    if (hlen == 0 || hlen >= kMaxHeader) bad(file, "Invalid json header length " + std::to_string(hlen));
    if (hlen > fsize - 8) bad(file, "Header length " + std::to_string(hlen) + " runs past the end of the file");
    const char* hbeg = reinterpret_cast<const char*>(bytes + 8);
    json header;
    try {
        header = json::parse(hbeg, hbeg + hlen);
    } catch (const std::exception& e) {
        bad(file, std::string("Invalid json header (") + e.what() + ")");
    }
    if (!header.is_object()) bad(file, "Header is not a json object");
    const uint64_t data_start = 8 + hlen;
    const uint64_t data_size = fsize - data_start;

    struct Entry {
        std::string name;
        const StDtype* dt;
        Shape shape;
        uint64_t begin, end;
    };
    std::vector<Entry> entries;
    std::unordered_map<std::string, std::string> metadata;
    for (auto it = header.begin(); it != header.end(); ++it) {
        const std::string& key = it.key();
        const json& v = it.value();
        if (key == "__metadata__") {
            if (!v.is_object()) bad(file, "__metadata__ is not an object");
            for (auto m = v.begin(); m != v.end(); ++m) {
                if (!m.value().is_string()) bad(file, "Metadata value of \"" + m.key() + "\" is not a string");
                metadata[m.key()] = m.value().get<std::string>();
            }
            continue;
        }
        if (!v.is_object()) bad(file, "Entry \"" + key + "\" is not an object");
        auto d = v.find("dtype");
        auto s = v.find("shape");
        auto o = v.find("data_offsets");
        if (d == v.end() || !d->is_string()) bad(file, "Tensor \"" + key + "\" has no dtype");
        if (s == v.end() || !s->is_array()) bad(file, "Tensor \"" + key + "\" has no shape");
        if (o == v.end() || !o->is_array() || o->size() != 2) bad(file, "Tensor \"" + key + "\" has no data_offsets");
        Entry e;
        e.name = key;
        e.dt = find_dtype(d->get<std::string>());
        if (!e.dt) bad(file, "Tensor \"" + key + "\" has unsupported dtype " + d->get<std::string>());
        uint64_t count = 1;
        bool overflow = false;
        for (auto& dim : *s) {
            if (!dim.is_number_unsigned() && !(dim.is_number_integer() && dim.get<int64_t>() >= 0))
                bad(file, "Tensor \"" + key + "\" has an invalid dimension");
            uint64_t x = dim.get<uint64_t>();
            if (x > static_cast<uint64_t>(std::numeric_limits<ShapeElem>::max()))
                bad(file, "Tensor \"" + key + "\" has a dimension too large");
            e.shape.push_back(static_cast<ShapeElem>(x));
            if (__builtin_mul_overflow(count, x, &count)) overflow = true;
        }
        uint64_t nbytes = 0;
        if (overflow || __builtin_mul_overflow(count, static_cast<uint64_t>(e.dt->dtype.size()), &nbytes))
            bad(file, "Tensor \"" + key + "\" is too large");
        for (auto& off : *o)
            if (!off.is_number_unsigned() && !(off.is_number_integer() && off.get<int64_t>() >= 0))
                bad(file, "Tensor \"" + key + "\" has invalid data_offsets");
        e.begin = (*o)[0].get<uint64_t>();
        e.end = (*o)[1].get<uint64_t>();
        if (e.begin > e.end) bad(file, "Tensor \"" + key + "\" has data_offsets out of order");
        if (e.end > data_size) bad(file, "Tensor \"" + key + "\" data runs past the end of the file");
        if (e.end - e.begin != nbytes)
            bad(file, "Tensor \"" + key + "\" has " + std::to_string(e.end - e.begin) + " bytes but its shape needs " +
                          std::to_string(nbytes));
        entries.push_back(std::move(e));
    }
    std::vector<const Entry*> order;
    for (auto& e : entries) order.push_back(&e);
    std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) {
        return a->begin != b->begin ? a->begin < b->begin : a->end < b->end;
    });
    const Entry* reach = nullptr;  // the tensor ending furthest so far
    for (const Entry* e : order) {
        if (e->end == e->begin) continue;
        if (reach && e->begin < reach->end) bad(file, "Tensors \"" + reach->name + "\" and \"" + e->name + "\" overlap");
        if (!reach || e->end > reach->end) reach = e;
    }

    std::unordered_map<std::string, array> arrays;
    for (auto& e : entries) {
        const unsigned char* p = bytes + data_start + e.begin;
        size_t nbytes = static_cast<size_t>(e.end - e.begin);
        Dtype dt = e.dt->dtype;
        // a bool byte other than 0 or 1 is no value of the type
        if (dt == bool_ && std::any_of(p, p + nbytes, [](unsigned char b) { return b > 1; }))
            bad(file, "Tensor \"" + e.name + "\" has boolean bytes other than 0 and 1");
        bool aligned = reinterpret_cast<std::uintptr_t>(p) % dt.size() == 0;
        array a(0);
        if (aligned) {
            auto keep = map;
            detail::add_external_memory(static_cast<long>(nbytes));
            a = array(const_cast<unsigned char*>(p), e.shape, dt, [keep, nbytes](void*) mutable {
                detail::add_external_memory(-static_cast<long>(nbytes));
                keep.reset();
            });
        } else {
            auto buf = allocator::malloc(nbytes);
            std::memcpy(buf.ptr(), p, nbytes);
            a = array(buf, e.shape, dt);
        }
        if (e.dt->fp8) a = array(a.shape(), bfloat16, std::make_shared<Unary>(UnaryOp::Fp8E4M3ToFloat), {a});
        arrays.emplace(e.name, std::move(a));
    }
    return {std::move(arrays), std::move(metadata)};
}

void save_safetensors(std::string file, std::unordered_map<std::string, array> a,
                      std::unordered_map<std::string, std::string> metadata) {
    check_extension(file, "save_safetensors");
    std::map<std::string, array> sorted;
    std::vector<array> to_eval;
    for (auto& [k, v] : a) {
        if (k == "__metadata__") throw std::invalid_argument("[save_safetensors] Tensor name __metadata__ is reserved.");
        auto c = contiguous(v);
        sorted.emplace(k, c);
        to_eval.push_back(c);
    }
    eval(to_eval);
    json header = json::object();
    if (!metadata.empty()) {
        json m = json::object();
        for (auto& [k, v] : metadata) m[k] = v;
        header["__metadata__"] = m;
    }
    uint64_t offset = 0;
    for (auto& [k, v] : sorted) {
        json e;
        e["dtype"] = dtype_str(v.dtype());
        e["shape"] = v.shape();
        e["data_offsets"] = {offset, offset + v.nbytes()};
        header[k] = e;
        offset += v.nbytes();
    }
    std::string h = header.dump();
    while (h.size() % 8 != 0) h.push_back(' ');
    std::string dir = ".";
    auto slash = file.find_last_of('/');
    if (slash != std::string::npos) dir = file.substr(0, slash == 0 ? 1 : slash);
    std::string tmp = file + ".tmp." + std::to_string(getpid()) + "." + std::to_string(std::random_device{}());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("[save_safetensors] Failed to open " + tmp + ": " + std::strerror(errno));
    auto write_raw = [&](const void* p, size_t n) {
        const char* c = static_cast<const char*>(p);
        while (n > 0) {
            ssize_t w = ::write(fd, c, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                int err = errno;
                close(fd);
                unlink(tmp.c_str());
                throw std::runtime_error("[save_safetensors] Write failed for " + file + ": " + std::strerror(err));
            }
            c += w;
            n -= static_cast<size_t>(w);
        }
    };
    // Whole 2 MiB pieces at 2 MiB offsets, so the page cache keeps the file in huge folios
    // and a later mapping of it is backed by huge pages.
    std::vector<char> pending;
    pending.reserve(kHugeChunk);
    auto write_all = [&](const void* p, size_t n) {
        const char* c = static_cast<const char*>(p);
        while (n > 0) {
            if (pending.empty() && n >= kHugeChunk) {
                write_raw(c, kHugeChunk);
                c += kHugeChunk;
                n -= kHugeChunk;
                continue;
            }
            const size_t take = std::min(kHugeChunk - pending.size(), n);
            pending.insert(pending.end(), c, c + take);
            c += take;
            n -= take;
            if (pending.size() == kHugeChunk) {
                write_raw(pending.data(), pending.size());
                pending.clear();
            }
        }
    };
    unsigned char len[8];
    uint64_t hl = h.size();
    for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(hl >> (8 * i));
    write_all(len, 8);
    write_all(h.data(), h.size());
    for (auto& [k, v] : sorted)
        if (v.nbytes() > 0) write_all(v.data_ptr(), v.nbytes());
    if (!pending.empty()) write_raw(pending.data(), pending.size());
    if (fsync(fd) != 0 || close(fd) != 0) {
        unlink(tmp.c_str());
        throw std::runtime_error("[save_safetensors] Failed to finish writing " + file);
    }
    if (rename(tmp.c_str(), file.c_str()) != 0) {
        int err = errno;
        unlink(tmp.c_str());
        throw std::runtime_error("[save_safetensors] Failed to move the file into place at " + file + ": " +
                                 std::strerror(err));
    }
}

}  // namespace mx
