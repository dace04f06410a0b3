/*
 * Loads and saves named arrays as safetensors: an eight-byte little-endian header length, a JSON
 * header, then the raw tensor bytes. Loading maps the file, streams the header through
 * HeaderReader, checks the entries against the file size and against one another, and then builds
 * arrays that view the mapping where alignment allows and own a copy elsewhere. The views share
 * ownership of the Mapping, so it stays in place after the load returns. Saving makes the arrays
 * contiguous, evaluates them, lays them out in name order and writes a temporary file that is
 * renamed over the target once complete.
 */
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
// The loader passes the size of a tensor that views the mapping as a positive delta, and that
// array's deleter passes the same size negated, so the two must stay paired. Tensors copied into
// allocator memory are not reported here.
void add_external_memory(long delta);
}

namespace {

using json = nlohmann::json;

[[noreturn]] void bad(const std::string& file, const std::string& what) {
    throw std::runtime_error("[load_safetensors] " + what + " in " + file);
}

// A dot counts only after the last slash: "run.safetensors/model" gives an empty extension and is
// refused. The comparison is case-sensitive.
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
    // The stored bytes are loaded as uint8 first and then wrapped in a conversion to bfloat16.
    bool fp8;
};

// The table is static, so the returned pointer stays valid for the life of the program and
// HeaderEntry can hold it without owning it. An unknown name gives null, which the reader turns
// into an error.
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

// The inverse of find_dtype, except for F8_E4M3: such a tensor is bfloat16 once loaded, so saving
// it again writes BF16.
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

// Unmaps the file when its last owner goes. The size is set only after mmap succeeds, so a failed
// mapping is not unmapped.
struct Mapping {
    void* base = nullptr;
    size_t size = 0;
    ~Mapping() {
        if (base && size) munmap(base, size);
    }
};

// Closes the descriptor on return and on each throw in the loader. A mapping stays valid after its
// descriptor is closed, so the arrays do not need it.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// One tensor of a header, checked against everything but the file's length.
struct HeaderEntry {
    std::string name;
    // Null until a supported dtype has been read; finish() refuses the entry if it is still null.
    const StDtype* dt = nullptr;
    Shape shape;
    uint64_t nbytes = 0;  // what the shape and type need
    // A half-open byte range counted from the end of the header, not from the start of the file.
    uint64_t begin = 0, end = 0;
};

// Reads a header as the JSON parser meets its events, without building a document, so
// that time and memory grow with the header's length: the tensors (each name once) and
// the metadata. The first problem ends the parse and is kept in `error`. A tensor named
// twice is found when the arrays are made.
class HeaderReader {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    std::vector<HeaderEntry> entries;
    std::unordered_map<std::string, std::string> metadata;
    std::string error;

    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    // The parser sends negative integers here and non-negative ones to number_unsigned. A negative
    // value is passed on as not whole, so it is an error in a shape or offsets but is ignored in a
    // field that is not read.
    bool number_integer(number_integer_t v) {
        if (v < 0) return number(false, 0);
        return number(true, static_cast<uint64_t>(v));
    }
    bool number_unsigned(number_unsigned_t v) { return number(true, v); }
    bool number_float(number_float_t, const string_t&) { return number(false, 0); }
    bool binary(binary_t&) { return scalar(); }
    bool string(string_t& v) {
        if (skip_) return true;
        // Metadata is tested before field_, because field_ may still hold the last field of an
        // earlier tensor. A repeated metadata key keeps its last value.
        if (depth_ == 2 && in_metadata_) {
            metadata[key_] = std::move(v);
            return true;
        }
        if (depth_ == 2 && field_ == Field::dtype) {
            entry().dt = find_dtype(v);
            if (!entry().dt) return fail("Tensor \"" + entry().name + "\" has unsupported dtype " + v);
            return true;
        }
        return scalar();
    }
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(string_t& k) {
        if (skip_) return true;
        if (depth_ == 1) {
            if (k == "__metadata__" && seen_metadata_) return fail("__metadata__ is named twice");
            in_metadata_ = k == "__metadata__";
            seen_metadata_ = seen_metadata_ || in_metadata_;
            key_ = std::move(k);
            return true;
        }
        // depth 2: a field of a tensor or a metadata key
        if (in_metadata_) {
            key_ = std::move(k);
            return true;
        }
        field_ = k == "dtype" ? Field::dtype : k == "shape" ? Field::shape : k == "data_offsets" ? Field::offsets : Field::other;
        // A repeated field replaces the earlier one, so what was read before is dropped here. If
        // the second value is unusable, finish() sees the field as absent rather than using the
        // first.
        if (field_ == Field::dtype) entry().dt = nullptr;
        if (field_ == Field::shape) have_shape_ = false;
        if (field_ == Field::offsets) offsets_.clear();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        return fail(std::string("Invalid json header (") + e.what() + ")");
    }

private:
    enum class Field { other, dtype, shape, offsets };

    HeaderEntry& entry() { return entries.back(); }
    // Returning false makes the parser stop, so callbacks can return the result of this directly.
    bool fail(std::string what) {
        if (error.empty()) error = std::move(what);
        return false;
    }
    // What a value that belongs nowhere says, by where it stands.
    bool misplaced() {
        if (depth_ == 0) return fail("Header is not a json object");
        if (depth_ == 1)
            return fail(in_metadata_ ? std::string("__metadata__ is not an object") : "Entry \"" + key_ + "\" is not an object");
        if (in_metadata_) return fail("Metadata value of \"" + key_ + "\" is not a string");
        switch (field_) {
            case Field::dtype: return fail("Tensor \"" + entry().name + "\" has no dtype");
            case Field::shape:
                return fail("Tensor \"" + entry().name + (depth_ == 2 ? "\" has no shape" : "\" has an invalid dimension"));
            case Field::offsets:
                return fail("Tensor \"" + entry().name + (depth_ == 2 ? "\" has no data_offsets" : "\" has invalid data_offsets"));
            case Field::other: break;
        }
        return true;
    }
    // Handles values that are neither a usable string nor a number in a list. They are ignored
    // inside skipped nesting and in unknown tensor fields, and are an error elsewhere.
    bool scalar() {
        if (skip_) return true;
        if (depth_ == 2 && !in_metadata_ && field_ == Field::other) return true;
        return misplaced();
    }
    // `whole` is false for negatives and for whatever the parser reports as a float, so a
    // dimension written as 2.0 is refused, as is an integer too big for 64 bits.
    bool number(bool whole, uint64_t v) {
        if (skip_) return true;
        if (depth_ == 3 && field_ == Field::shape) {
            if (!whole) return misplaced();
            if (v > static_cast<uint64_t>(std::numeric_limits<ShapeElem>::max()))
                return fail("Tensor \"" + entry().name + "\" has a dimension too large");
            entry().shape.push_back(static_cast<ShapeElem>(v));
            return true;
        }
        if (depth_ == 3 && field_ == Field::offsets) {
            if (!whole) return misplaced();
            offsets_.push_back(v);
            return true;
        }
        return scalar();
    }
    // Called for both objects and arrays. It either descends one level, starts skipping, or
    // reports that a container may not stand here.
    bool open(bool object) {
        // While skipping, only the nesting is counted and depth_ stays put. For an unknown field
        // holding [[1], 2], skip_ goes 1, 2, 1, 0, and reading resumes at depth 2.
        if (skip_) {
            ++skip_;
            return true;
        }
        if (depth_ == 0 && !object) return misplaced();
        if (depth_ == 1) {
            if (!object) return misplaced();
            if (!in_metadata_) {
                // A new tensor starts here, so the state kept outside the entry is cleared too;
                // otherwise a tensor lacking a shape or offsets would pass with those of the one
                // before.
                entries.emplace_back();
                entry().name = key_;
                have_shape_ = false;
                offsets_.clear();
            }
        } else if (depth_ == 2) {
            if (in_metadata_) return misplaced();
            const bool list_field = field_ == Field::shape || field_ == Field::offsets;
            // An object given as the dtype is skipped rather than refused here; dt stays null, so
            // finish() reports the missing dtype.
            if (field_ == Field::other || (object && !list_field)) {
                skip_ = 1;
                return true;
            }
            if (object || field_ == Field::dtype) return misplaced();
            if (field_ == Field::shape) {
                entry().shape.clear();
                have_shape_ = true;
            }
        } else if (depth_ >= 3) {
            return misplaced();  // inside a shape or data_offsets
        }
        ++depth_;
        return true;
    }
    bool close() {
        if (skip_) {
            --skip_;
            return true;
        }
        // Dropping to depth 1 ends a tensor or the metadata. Dropping to 2 ends a shape or offsets
        // list, and dropping to 0 ends the header.
        --depth_;
        if (depth_ == 1 && !in_metadata_) return finish();
        return true;
    }
    // The end of a tensor's object: every field there, its size agreeing with its offsets.
    bool finish() {
        HeaderEntry& e = entry();
        if (!e.dt) return fail("Tensor \"" + e.name + "\" has no dtype");
        if (!have_shape_) return fail("Tensor \"" + e.name + "\" has no shape");
        if (offsets_.size() != 2) return fail("Tensor \"" + e.name + "\" has no data_offsets");
        // An empty shape keeps the count at 1, a scalar. An F32 tensor of shape [2, 3] gives 6
        // elements and 24 bytes.
        uint64_t count = 1;
        // Overflow is remembered across the loop, so a later dimension of 0 cannot bring a wrapped
        // product back to an acceptable size.
        bool overflow = false;
        for (ShapeElem d : e.shape)
            if (__builtin_mul_overflow(count, static_cast<uint64_t>(d), &count)) overflow = true;
        if (overflow || __builtin_mul_overflow(count, static_cast<uint64_t>(e.dt->dtype.size()), &e.nbytes))
            return fail("Tensor \"" + e.name + "\" is too large");
        e.begin = offsets_[0];
        e.end = offsets_[1];
        if (e.begin > e.end) return fail("Tensor \"" + e.name + "\" has data_offsets out of order");
        return true;
    }

    bool seen_metadata_ = false;
    std::string key_;  // the tensor name or metadata key being read
    bool in_metadata_ = false;
    Field field_ = Field::other;
    bool have_shape_ = false;
    std::vector<uint64_t> offsets_;
    int depth_ = 0;   // 1 inside the header object, 2 inside an entry, 3 inside a shape or offsets
    int skip_ = 0;    // nesting inside a field that is not read
};

// 2097152 bytes: both the smallest file for which huge pages are requested and the piece size used
// when saving.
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
    // This makes it valid to read the eight length bytes and to compute fsize - 8 below.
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
    // The least significant byte comes first, so the loop runs from the last byte down. Bytes
    // 0x10, 0x01 and six zeros give 0x0110, or 272.
    for (int i = 7; i >= 0; --i) hlen = (hlen << 8) | bytes[i];
    constexpr uint64_t kMaxHeader = 100000000;
    if (hlen == 0 || hlen >= kMaxHeader) bad(file, "Invalid json header length " + std::to_string(hlen));
    // Comparing with fsize - 8 avoids a sum that could wrap, and guarantees that data_start does
    // not exceed fsize.
    if (hlen > fsize - 8) bad(file, "Header length " + std::to_string(hlen) + " runs past the end of the file");
    const char* hbeg = reinterpret_cast<const char*>(bytes + 8);
    HeaderReader reader;
    // The parser reads straight from the mapping. A callback returning false makes sax_parse
    // return false, with the reason in reader.error.
    if (!json::sax_parse(hbeg, hbeg + hlen, &reader) || !reader.error.empty())
        bad(file, reader.error.empty() ? std::string("Invalid json header") : reader.error);
    const uint64_t data_start = 8 + hlen;
    const uint64_t data_size = fsize - data_start;

    std::vector<HeaderEntry>& entries = reader.entries;
    for (const HeaderEntry& e : entries) {
        // finish() has already ensured begin <= end, so this one bound keeps the whole range
        // inside the file and the subtraction below cannot wrap.
        if (e.end > data_size) bad(file, "Tensor \"" + e.name + "\" data runs past the end of the file");
        if (e.end - e.begin != e.nbytes)
            bad(file, "Tensor \"" + e.name + "\" has " + std::to_string(e.end - e.begin) + " bytes but its shape needs " +
                          std::to_string(e.nbytes));
    }
    std::vector<const HeaderEntry*> order;  // the tensors holding data; empty ones cannot overlap
    // These pointers refer to elements of entries, so that vector must not grow or be reordered
    // while order is in use.
    for (auto& e : entries)
        if (e.end != e.begin) order.push_back(&e);
    std::sort(order.begin(), order.end(), [](const HeaderEntry* a, const HeaderEntry* b) {
        return a->begin != b->begin ? a->begin < b->begin : a->end < b->end;
    });
    const HeaderEntry* reach = nullptr;  // the tensor ending furthest so far
    // With starts ascending, comparing each start with the furthest end so far finds any overlap
    // without testing all pairs. Ranges 0-16 and 16-24 pass, as 16 is not below 16, but a third
    // starting at 20 is refused. Gaps are accepted.
    for (const HeaderEntry* e : order) {
        if (reach && e->begin < reach->end) bad(file, "Tensors \"" + reach->name + "\" and \"" + e->name + "\" overlap");
        if (!reach || e->end > reach->end) reach = e;
    }

    std::unordered_map<std::string, array> arrays;
    arrays.reserve(entries.size());
    for (auto& e : entries) {
        const size_t nbytes = static_cast<size_t>(e.end - e.begin);
        // an empty tensor views the start of the mapping, which is aligned for every type
        const unsigned char* p = nbytes ? bytes + data_start + e.begin : bytes;
        Dtype dt = e.dt->dtype;
        // a bool byte other than 0 or 1 is no value of the type
        if (dt == bool_ && std::any_of(p, p + nbytes, [](unsigned char b) { return b > 1; }))
            bad(file, "Tensor \"" + e.name + "\" has boolean bytes other than 0 and 1");
        // Header length and offsets both affect this. With a 272-byte header the data starts at
        // 280, so a tensor at offset 4 sits at 284: aligned for F32, but not for F64, which is
        // copied.
        bool aligned = reinterpret_cast<std::uintptr_t>(p) % dt.size() == 0;
        array a(0);
        if (aligned) {
            // The deleter holds a reference to the mapping, so the file is unmapped only after the
            // last viewing array is freed. The pages are mapped read-only, so nothing may write
            // through this pointer despite the const_cast.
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
        // The conversion is expressed as a Unary primitive over the uint8 array, keeping its
        // shape; the bytes are not decoded in this function.
        if (e.dt->fp8) a = array(a.shape(), bfloat16, std::make_shared<Unary>(UnaryOp::Fp8E4M3ToFloat), {a});
        // The reader does not track names, so a repeated one surfaces here, when emplace declines
        // to insert it.
        if (!arrays.emplace(e.name, std::move(a)).second) bad(file, "Tensor \"" + e.name + "\" is named twice");
    }
    return {std::move(arrays), std::move(reader.metadata)};
}

void save_safetensors(std::string file, std::unordered_map<std::string, array> a,
                      std::unordered_map<std::string, std::string> metadata) {
    check_extension(file, "save_safetensors");
    // The ordered map fixes the layout: the loop assigning offsets and the loop writing data both
    // walk it, and they must visit tensors in the same order.
    std::map<std::string, array> sorted;
    std::vector<array> to_eval;
    for (auto& [k, v] : a) {
        if (k == "__metadata__") throw std::invalid_argument("[save_safetensors] Tensor name __metadata__ is reserved.");
        // The file stores elements densely in row order, while an array may be a strided view, so
        // the contiguous form is what gets measured and written.
        auto c = contiguous(v);
        sorted.emplace(k, c);
        to_eval.push_back(c);
    }
    // Must come before data_ptr() is read in the write loop. Evaluating all the arrays in one call
    // lets them share work.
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
        // Tensors are packed back to back with no padding. A 3-byte U8 tensor followed by an F32
        // one gives the second offset 3, and the loader will copy that one.
        e["data_offsets"] = {offset, offset + v.nbytes()};
        header[k] = e;
        offset += v.nbytes();
    }
    // Trailing spaces are valid JSON whitespace and bring the header to a multiple of 8, so the
    // data section also starts at a multiple of 8. The length field written below includes them.
    std::string h = header.dump();
    while (h.size() % 8 != 0) h.push_back(' ');
    std::string dir = ".";
    auto slash = file.find_last_of('/');
    if (slash != std::string::npos) dir = file.substr(0, slash == 0 ? 1 : slash);
    // The temporary file sits beside the target so that rename stays within one file system. The
    // target is not written in place, so arrays still viewing a mapping of the old file keep their
    // bytes while they are being saved.
    std::string tmp = file + ".tmp." + std::to_string(getpid()) + "." + std::to_string(std::random_device{}());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("[save_safetensors] Failed to open " + tmp + ": " + std::strerror(errno));
    // write may accept fewer bytes than asked, so this loops until all are taken and retries after
    // a signal. On failure errno is saved first, because close and unlink can change it.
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
    // Full pieces go straight from the caller's memory when nothing is pending; the rest passes
    // through the buffer. After 280 header bytes, a 5 MiB tensor first fills the buffer with 2 MiB
    // less 280, then writes 2 MiB directly, and leaves 1 MiB plus 280 pending.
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
    // Lowest byte first, matching the order in which load_safetensors rebuilds the length.
    for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(hl >> (8 * i));
    write_all(len, 8);
    write_all(h.data(), h.size());
    for (auto& [k, v] : sorted)
        if (v.nbytes() > 0) write_all(v.data_ptr(), v.nbytes());
    // The last partial piece is still in the buffer and must be written before the sync.
    if (!pending.empty()) write_raw(pending.data(), pending.size());
    // Delayed write errors can surface in either call, so the rename waits for both to succeed.
    if (fsync(fd) != 0 || close(fd) != 0) {
        unlink(tmp.c_str());
        throw std::runtime_error("[save_safetensors] Failed to finish writing " + file);
    }
    // rename replaces an existing target in one step, so another process opening the path finds
    // either the old file or the complete new one.
    if (rename(tmp.c_str(), file.c_str()) != 0) {
        int err = errno;
        unlink(tmp.c_str());
        throw std::runtime_error("[save_safetensors] Failed to move the file into place at " + file + ": " +
                                 std::strerror(err));
    }
}

}  // namespace mx
