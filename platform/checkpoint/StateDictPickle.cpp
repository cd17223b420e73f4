/*
 * Interprets a protocol-2 torch.save pickle with a restricted set of opcodes and turns it into the
 * tensor list of a state dict, without running any Python. Reader walks the bytes once. Every
 * value it makes goes into values_ and is referred to by its uint32 index from the stack, the
 * memo, tuples and dictionaries, so a memo fetch shares a value rather than copying it. Only three
 * kinds of global are allowed: OrderedDict, _rebuild_tensor_v2 and torch's storage types.
 * Persistent ids become storage values, and REDUCE of _rebuild_tensor_v2 records a PickledTensor.
 * At STOP, finish() demands one dictionary mapping string keys to tensors and returns those
 * tensors in dictionary order, with keys set and views checked.
 */
#include "platform/checkpoint/StateDictPickle.hpp"

#include "platform/checkpoint/CheckpointError.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <string>

namespace platform::checkpoint {
namespace {

using Kind = CheckpointError::Kind;

// The name of every pickle opcode of protocols 0 to 5, so a refusal can name what it met:
// those of protocols 0 and 1 are printable characters, the later ones run from 0x80.
constexpr std::string_view kPrintableOpcodes = "(.012FIJKLMNPQRSTUVXabcd}eghijl]opqrst)uGBC";
// Parallel to kPrintableOpcodes: the name at index i belongs to the character at index i, and both
// hold 43 items.
constexpr const char* kPrintableOpcodeNames[] = {
    "MARK",          "STOP",       "POP",         "POP_MARK", "DUP",       "FLOAT",
    "INT",           "BININT",     "BININT1",     "LONG",     "BININT2",   "NONE",
    "PERSID",        "BINPERSID",  "REDUCE",      "STRING",   "BINSTRING", "SHORT_BINSTRING",
    "UNICODE",       "BINUNICODE", "APPEND",      "BUILD",    "GLOBAL",    "DICT",
    "EMPTY_DICT",    "APPENDS",    "GET",         "BINGET",   "INST",      "LONG_BINGET",
    "LIST",          "EMPTY_LIST", "OBJ",         "PUT",      "BINPUT",    "LONG_BINPUT",
    "SETITEM",       "TUPLE",      "EMPTY_TUPLE", "SETITEMS", "BINFLOAT",  "BINBYTES",
    "SHORT_BINBYTES"};
// Indexed by byte − 0x80, so this table names the bytes 0x80 to 0x98 in order.
constexpr const char* kLaterOpcodeNames[] = {"PROTO",
                                             "NEWOBJ",
                                             "EXT1",
                                             "EXT2",
                                             "EXT4",
                                             "TUPLE1",
                                             "TUPLE2",
                                             "TUPLE3",
                                             "NEWTRUE",
                                             "NEWFALSE",
                                             "LONG1",
                                             "LONG4",
                                             "SHORT_BINUNICODE",
                                             "BINUNICODE8",
                                             "BINBYTES8",
                                             "EMPTY_SET",
                                             "ADDITEMS",
                                             "FROZENSET",
                                             "NEWOBJ_EX",
                                             "STACK_GLOBAL",
                                             "MEMOIZE",
                                             "FRAME",
                                             "BYTEARRAY8",
                                             "NEXT_BUFFER",
                                             "READONLY_BUFFER"};

// Returns nullptr for a byte that is no opcode, which run() reports as "(not an opcode)".
const char* opcodeName(unsigned char byte) {
  if (byte >= 0x80 && byte < 0x80 + std::size(kLaterOpcodeNames)) {
    return kLaterOpcodeNames[byte - 0x80];
  }
  const auto at = kPrintableOpcodes.find(static_cast<char>(byte));
  return at == std::string_view::npos ? nullptr : kPrintableOpcodeNames[at];
}

// For example, plural(1, "byte") is "1 byte" and plural(3, "byte") is "3 bytes".
std::string plural(std::size_t count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string hex(unsigned char byte) {
  char text[8];
  // Eight bytes hold "0xAB" and its terminator, since one byte never needs more than two hex
  // digits.
  std::snprintf(text, sizeof text, "0x%02X", byte);
  return text;
}

struct StorageType {
  const char* name;
  ElementType type;
};
// The storage class names accepted after the module "torch" in GLOBAL, each with the element type
// its storage holds.
constexpr StorageType kStorageTypes[] = {
    {"FloatStorage", ElementType::float32},     {"HalfStorage", ElementType::float16},
    {"BFloat16Storage", ElementType::bfloat16}, {"DoubleStorage", ElementType::float64},
    {"LongStorage", ElementType::int64},        {"IntStorage", ElementType::int32},
};

// Tells which allowed global a global value is. storageType globals may only appear inside
// persistent ids and are never called.
enum class Callable : std::uint8_t { orderedDict, rebuildTensor, storageType };

// One tagged record serves every kind of value; only the fields its type uses carry meaning.
// Containers hold indices into values_, so building one never copies the values inside it.
struct Value {
  enum class Type : std::uint8_t { integer, boolean, string, global, tuple, dict, storage, tensor };
  Type type = Type::integer;
  std::uint8_t depth = 0;  // containers within, counting itself; 0 for a leaf
  Callable callable = Callable::orderedDict;
  ElementType element = ElementType::float32;  // of a storage type or a storage
  std::int64_t number = 0;           // integer, boolean, storage's element count, tensor's index
  std::string text;                  // string, global's name, storage's key
  std::vector<std::uint32_t> items;  // a tuple's; a dict's as key, value pairs
};

std::string describe(const Value& v) {
  switch (v.type) {
    case Value::Type::integer:
      return "an integer";
    case Value::Type::boolean:
      return "a boolean";
    case Value::Type::string:
      return "a string";
    case Value::Type::global:
      return "the global " + v.text;
    case Value::Type::tuple:
      return "a tuple of " + plural(v.items.size(), "item");
    case Value::Type::dict:
      return "a dictionary";
    case Value::Type::storage:
      return "a storage";
    case Value::Type::tensor:
      return "a tensor";
  }
  return "a value";
}

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  std::vector<PickledTensor> run() {
    for (;;) {
      // opAt_ is set before the opcode byte is taken, so each failure names the offset of the
      // opcode that caused it.
      opAt_ = pos_;
      if (pos_ >= data_.size()) fail(Kind::malformed, "it ends without STOP");
      const auto op = static_cast<unsigned char>(data_[pos_++]);
      switch (op) {
        case 0x80: {
          const auto protocol = u8();
          // Any protocol but 2 is refused before anything further is read.
          if (protocol != 2) {
            fail(Kind::unsupported,
                 "protocol " + std::to_string(protocol) + "; only protocol 2 is read");
          }
          break;
        }
        case 'c':
          global();
          break;
        // The memo opcodes take a one-byte or four-byte index, and both store or fetch a value
        // index.
        case 'q':
          memoPut(u8());
          break;
        case 'r':
          memoPut(u32());
          break;
        case 'h':
          memoGet(u8());
          break;
        case 'j':
          memoGet(u32());
          break;
        case '(':
          // A mark records the stack size. Items below the newest mark are fenced off from pop and
          // top until the mark is consumed.
          if (marks_.size() == StateDictPickle::kMaxStack) fail(Kind::tooLarge, "too many marks");
          marks_.push_back(stack_.size());
          break;
        case ')':
          // An empty tuple takes no items: it starts at the current top.
          tuple(stack_.size());
          break;
        case 't':
          tuple(popMark("TUPLE"));
          break;
        case 0x85:
        case 0x86:
        case 0x87: {
          // These three opcodes take 1, 2 or 3 items (op − 0x84), and all must lie above the
          // newest mark.
          const std::size_t n = op - 0x84u;
          if (stack_.size() - fence() < n) underflow(opcodeName(op));
          tuple(stack_.size() - n);
          break;
        }
        case '}':
          push(make(Value{.type = Value::Type::dict, .depth = 1}));
          break;
        case 'X':
          string();
          break;
        case 'K':
          // One unsigned byte; 'M' takes two unsigned little-endian bytes, and 'J' takes four read
          // as signed, so FF FF FF FF gives −1.
          integer(u8());
          break;
        case 'M':
          integer(static_cast<std::int64_t>(unsignedField(2)));
          break;
        case 'J':
          integer(static_cast<std::int32_t>(u32()));
          break;
        case 0x8A:
          long1();
          break;
        case 0x88:
        case 0x89:
          // The first of the pair, 0x88, is true (number 1); 0x89 is false (number 0).
          push(make(Value{.type = Value::Type::boolean, .number = op == 0x88}));
          break;
        case 'R':
          reduce();
          break;
        case 'Q':
          persistentId();
          break;
        case 's':
          setItem();
          break;
        case 'u':
          setItems();
          break;
        case 'b':
          build();
          break;
        case '.':
          return finish();
        default: {
          const char* name = opcodeName(op);
          fail(Kind::unsupported, "opcode " + hex(op) +
                                      (name ? " (" + std::string(name) + ")" : " (not an opcode)") +
                                      ", which a state dict of tensors does not use");
        }
      }
    }
  }

 private:
  [[noreturn]] void fail(Kind kind, const std::string& why) const {
    throw CheckpointError(kind,
                          "The checkpoint's pickle, at byte " + std::to_string(opAt_) + ": " + why);
  }
  [[noreturn]] void underflow(const char* op) const {
    fail(Kind::malformed, std::string(op) + " finds too few items on the stack (stack underflow)");
  }

  // ---- the bytes ----
  std::uint64_t unsignedField(std::size_t length) {
    // The check is written as size − pos, which cannot wrap because pos_ never passes
    // data_.size().
    if (data_.size() - pos_ < length) fail(Kind::malformed, "it ends inside an opcode's argument");
    std::uint64_t value = 0;
    // The bytes are little-endian, so the loop starts from the last one: bytes 34 12 give 0x1234.
    for (std::size_t i = length; i-- > 0;) {
      value = value << 8 | static_cast<unsigned char>(data_[pos_ + i]);
    }
    pos_ += length;
    return value;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(unsignedField(1)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(unsignedField(4)); }

  // GLOBAL's module and name are each a line of at most 256 bytes. The newline is consumed and not
  // kept.
  std::string line() {
    constexpr std::size_t kMaxName = 256;
    const std::size_t end = data_.find('\n', pos_);
    if (end == std::string_view::npos || end - pos_ > kMaxName) {
      fail(Kind::malformed,
           "a GLOBAL name that does not end within " + std::to_string(kMaxName) + " bytes");
    }
    std::string text(data_.substr(pos_, end - pos_));
    pos_ = end + 1;
    return text;
  }

  // ---- values and the stack ----
  std::uint32_t make(Value value) {
    // values_ only grows, so this cap bounds the memory of a whole read.
    if (values_.size() == StateDictPickle::kMaxValues) {
      fail(Kind::tooLarge,
           "it makes more than " + std::to_string(StateDictPickle::kMaxValues) + " values");
    }
    if (value.depth > StateDictPickle::kMaxDepth) {
      fail(Kind::tooLarge, "values nest deeper than " + std::to_string(StateDictPickle::kMaxDepth));
    }
    values_.push_back(std::move(value));
    return static_cast<std::uint32_t>(values_.size() - 1);
  }
  // The lowest stack position that pop may reach: the size recorded by the newest mark, or 0 when
  // none is open.
  std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
  void push(std::uint32_t value) {
    if (stack_.size() == StateDictPickle::kMaxStack) {
      fail(Kind::tooLarge,
           "its stack grows past " + std::to_string(StateDictPickle::kMaxStack) + " items");
    }
    stack_.push_back(value);
  }
  std::uint32_t top(const char* op) const {
    if (stack_.size() <= fence()) underflow(op);
    return stack_.back();
  }
  std::uint32_t pop(const char* op) {
    const std::uint32_t value = top(op);
    stack_.pop_back();
    return value;
  }
  // Returns the stack size at the mark, which is where the marked items begin.
  std::size_t popMark(const char* op) {
    if (marks_.empty()) fail(Kind::malformed, std::string(op) + " without a mark");
    const std::size_t mark = marks_.back();
    marks_.pop_back();
    return mark;
  }

  // ---- opcodes ----
  void tuple(std::size_t from) {
    Value t{.type = Value::Type::tuple, .depth = 1};
    t.items.assign(stack_.begin() + static_cast<std::ptrdiff_t>(from), stack_.end());
    for (const auto item : t.items) {
      t.depth = std::max<std::uint8_t>(t.depth, static_cast<std::uint8_t>(values_[item].depth + 1));
    }
    stack_.resize(from);
    push(make(std::move(t)));
  }

  void integer(std::int64_t value) {
    push(make(Value{.type = Value::Type::integer, .number = value}));
  }

  void long1() {
    // LONG1 is a length byte and then that many two's-complement bytes, little-endian.
    const std::size_t length = u8();
    if (length > 8) {
      fail(Kind::unsupported,
           "a LONG1 integer of " + std::to_string(length) + " bytes; at most 8 are read");
    }
    std::uint64_t bits = unsignedField(length);
    // Sign-extends short values: length 2 with bytes FF FF gives 0xFFFF, whose top bit is set, so
    // it becomes −1. Length 0 gives 0, and length 8 needs no extension.
    if (length > 0 && length < 8 && (bits >> (8 * length - 1)) & 1) bits |= ~0ull << (8 * length);
    integer(static_cast<std::int64_t>(bits));
  }

  // BINUNICODE is a four-byte length followed by that many bytes, kept as they are. A length
  // running past the end is reported as malformed before the size cap applies.
  void string() {
    const std::uint32_t length = u32();
    if (length > data_.size() - pos_) {
      fail(Kind::malformed,
           "a string of " + std::to_string(length) + " bytes runs past the end of the pickle");
    }
    if (length > StateDictPickle::kMaxString) {
      fail(Kind::tooLarge, "a string of " + std::to_string(length) + " bytes, more than the " +
                               std::to_string(StateDictPickle::kMaxString) + " read");
    }
    Value s{.type = Value::Type::string};
    s.text = std::string(data_.substr(pos_, length));
    pos_ += length;
    push(make(std::move(s)));
  }

  // The module and name are joined with a dot for messages. Anything outside the three allowed
  // kinds fails here, before a value is made.
  void global() {
    const std::string module = line();
    const std::string name = line();
    Value g{.type = Value::Type::global};
    g.text = module + "." + name;
    if (module == "collections" && name == "OrderedDict") {
      g.callable = Callable::orderedDict;
    } else if (module == "torch._utils" && name == "_rebuild_tensor_v2") {
      g.callable = Callable::rebuildTensor;
    } else if (module == "torch" && name.ends_with("Storage")) {
      const auto* found = std::find_if(std::begin(kStorageTypes), std::end(kStorageTypes),
                                       [&](const StorageType& t) { return name == t.name; });
      if (found == std::end(kStorageTypes)) {
        fail(Kind::unsupported, "the storage type " + quote(g.text) +
                                    " is not read (float32, float16, bfloat16, float64, int64 "
                                    "and int32 storages are)");
      }
      g.callable = Callable::storageType;
      g.element = found->type;
    } else {
      fail(Kind::unsupported, "the global " + quote(g.text) +
                                  " is refused: only collections.OrderedDict, "
                                  "torch._utils._rebuild_tensor_v2 and torch's storage types "
                                  "are allowed");
    }
    push(make(std::move(g)));
  }

  // Stores the index of the top value without popping it. The memo is grown with kNone gaps, so
  // indices need not be dense but must stay under kMaxMemo.
  void memoPut(std::uint32_t index) {
    if (index >= StateDictPickle::kMaxMemo) {
      fail(Kind::tooLarge, "memo index " + std::to_string(index) + ", past the " +
                               std::to_string(StateDictPickle::kMaxMemo) + " allowed");
    }
    if (index >= memo_.size()) memo_.resize(index + 1, kNone);
    memo_[index] = top("BINPUT");
  }

  void memoGet(std::uint32_t index) {
    // Fetching a slot that was never stored, including one still holding kNone inside the grown
    // memo, is malformed.
    if (index >= memo_.size() || memo_[index] == kNone) {
      fail(Kind::malformed,
           "BINGET of memo entry " + std::to_string(index) + ", which was never stored");
    }
    push(memo_[index]);
  }

  // Pops the argument tuple, then the callable below it. Only OrderedDict(), which gives an empty
  // dictionary, and _rebuild_tensor_v2 may be called.
  void reduce() {
    const std::uint32_t args = pop("REDUCE");
    const std::uint32_t callable = pop("REDUCE");
    const Value& f = values_[callable];
    if (f.type != Value::Type::global || f.callable == Callable::storageType) {
      fail(Kind::unsupported, "REDUCE calls " + describe(f) +
                                  "; only OrderedDict() and _rebuild_tensor_v2(...) are called");
    }
    const Value& a = values_[args];
    if (a.type != Value::Type::tuple) {
      fail(Kind::malformed, "REDUCE gives " + f.text + " " + describe(a) + " as its arguments");
    }
    if (f.callable == Callable::orderedDict) {
      if (!a.items.empty()) {
        fail(Kind::unsupported, "OrderedDict is called with " + plural(a.items.size(), "argument") +
                                    "; only OrderedDict() is read");
      }
      push(make(Value{.type = Value::Type::dict, .depth = 1}));
      return;
    }
    rebuildTensor(a.items);
  }

  // _rebuild_tensor_v2(storage, storage_offset, size, stride, requires_grad, backward_hooks)
  void rebuildTensor(std::vector<std::uint32_t> args) {
    if (args.size() != 6) {
      fail(Kind::unsupported,
           "_rebuild_tensor_v2 takes 6 arguments here, not " + std::to_string(args.size()));
    }
    const auto argument = [&](std::size_t i, Value::Type type, const char* what) -> const Value& {
      const Value& v = values_[args[i]];
      if (v.type != type) {
        fail(Kind::malformed, "_rebuild_tensor_v2's argument " + std::to_string(i + 1) + " is " +
                                  describe(v) + ", not " + what);
      }
      return v;
    };
    const Value& storage = argument(0, Value::Type::storage, "a storage");
    const Value& offset = argument(1, Value::Type::integer, "an integer offset");
    const Value& size = argument(2, Value::Type::tuple, "a tuple of sizes");
    const Value& stride = argument(3, Value::Type::tuple, "a tuple of strides");
    argument(4, Value::Type::boolean, "requires_grad, a boolean");
    const Value& hooks = argument(5, Value::Type::dict, "an empty OrderedDict of hooks");
    if (!hooks.items.empty()) {
      fail(Kind::unsupported, "_rebuild_tensor_v2 is given backward hooks");
    }
    // Size and stride tuples must hold only integers and at most kMaxRank of them. Their values
    // are checked later, by checkView in finish().
    const auto integers = [&](const Value& tuple, const char* what) {
      if (tuple.items.size() > kMaxRank) {
        fail(Kind::tooLarge, std::string("a tensor's ") + what + " of " +
                                 std::to_string(tuple.items.size()) + " axes, more than " +
                                 std::to_string(kMaxRank));
      }
      std::vector<std::int64_t> numbers;
      for (const auto item : tuple.items) {
        if (values_[item].type != Value::Type::integer) {
          fail(Kind::malformed, std::string("a tensor's ") + what + " holds " +
                                    describe(values_[item]) + ", not an integer");
        }
        numbers.push_back(values_[item].number);
      }
      return numbers;
    };
    if (tensors_.size() == StateDictPickle::kMaxTensors) {
      fail(Kind::tooLarge,
           "it makes more than " + std::to_string(StateDictPickle::kMaxTensors) + " tensors");
    }
    PickledTensor tensor;
    tensor.info.type = storage.element;
    tensor.info.shape = integers(size, "size");
    tensor.info.stride = integers(stride, "stride");
    tensor.info.storageOffset = offset.number;
    tensor.info.storageKey = storage.text;
    tensor.storageElements = storage.number;
    tensors_.push_back(std::move(tensor));
    push(make(Value{.type = Value::Type::tensor,
                    .number = static_cast<std::int64_t>(tensors_.size() - 1)}));
  }

  // ("storage", <storage type>, <key>, <location>, <element count>)
  void persistentId() {
    // Pops the persistent id, which must be a 5-tuple; the location item is only checked to be a
    // string.
    const Value& id = values_[pop("BINPERSID")];
    const auto is = [&](std::size_t i, Value::Type type) {
      return values_[id.items[i]].type == type;
    };
    // The type and size tests come first, so is() indexes items only when there are exactly five.
    if (id.type != Value::Type::tuple || id.items.size() != 5 || !is(0, Value::Type::string) ||
        values_[id.items[0]].text != "storage" || !is(1, Value::Type::global) ||
        values_[id.items[1]].callable != Callable::storageType || !is(2, Value::Type::string) ||
        !is(3, Value::Type::string) || !is(4, Value::Type::integer)) {
      fail(Kind::unsupported, "a persistent id (" + describe(id) +
                                  ") that is not (\"storage\", storage type, key, location, "
                                  "element count)");
    }
    const Value& key = values_[id.items[2]];
    const std::int64_t count = values_[id.items[4]].number;
    const ElementType element = values_[id.items[1]].element;
    std::int64_t bytes = 0;
    // A negative count, or one whose byte size overflows int64, is refused here. StateDict::read
    // relies on this when it multiplies the same two numbers.
    if (count < 0 ||
        __builtin_mul_overflow(count, static_cast<std::int64_t>(elementSize(element)), &bytes)) {
      fail(Kind::malformed,
           "the storage " + quote(key.text) + " has " + std::to_string(count) + " elements");
    }
    if (key.text.empty()) fail(Kind::malformed, "a storage with an empty key");
    Value storage{.type = Value::Type::storage, .element = element, .number = count};
    storage.text = key.text;
    push(make(std::move(storage)));
  }

  // Keys must be strings. Duplicate keys are appended, not merged, and finish() refuses them.
  // Depth is checked here because a dictionary grows after make() has already checked it.
  void insert(std::uint32_t dict, std::uint32_t key, std::uint32_t value) {
    if (values_[key].type != Value::Type::string) {
      fail(Kind::malformed,
           "a dictionary key that is " + describe(values_[key]) + ", not a string");
    }
    Value& d = values_[dict];
    const std::size_t depth = 1u + std::max(values_[key].depth, values_[value].depth);
    if (depth > StateDictPickle::kMaxDepth) {
      fail(Kind::tooLarge, "values nest deeper than " + std::to_string(StateDictPickle::kMaxDepth));
    }
    d.depth = std::max(d.depth, static_cast<std::uint8_t>(depth));
    d.items.push_back(key);
    d.items.push_back(value);
  }

  // The dictionary must lie at or above the fence and be a dict value.
  std::uint32_t dictBelow(std::size_t position, const char* op) {
    if (position < fence() || position >= stack_.size()) underflow(op);
    const std::uint32_t dict = stack_[position];
    if (values_[dict].type != Value::Type::dict) {
      fail(Kind::malformed,
           std::string(op) + " on " + describe(values_[dict]) + ", not a dictionary");
    }
    return dict;
  }

  void setItem() {
    const std::uint32_t value = pop("SETITEM");
    const std::uint32_t key = pop("SETITEM");
    // After the key and value are popped, the dictionary is the next item; this check keeps size −
    // 1 from wrapping on an empty stack.
    if (stack_.empty()) underflow("SETITEM");
    insert(dictBelow(stack_.size() - 1, "SETITEM"), key, value);
  }

  void setItems() {
    const std::size_t mark = popMark("SETITEMS");
    // The items above the mark are key, value pairs, so an odd count means a key with no value.
    if ((stack_.size() - mark) % 2 != 0) {
      fail(Kind::malformed, "SETITEMS with a key that has no value");
    }
    // The dictionary sits just below the mark, so a mark at 0 has none.
    if (mark == 0) underflow("SETITEMS");
    const std::uint32_t dict = dictBelow(mark - 1, "SETITEMS");
    // Pairs are inserted in stack order, which keeps the OrderedDict's order, and then the stack
    // is cut back to the mark.
    for (std::size_t i = mark; i < stack_.size(); i += 2) insert(dict, stack_[i], stack_[i + 1]);
    stack_.resize(mark);
  }

  // The one BUILD of a state dict sets the OrderedDict's _metadata attribute.
  void build() {
    const Value& state = values_[pop("BUILD")];
    const std::uint32_t object = top("BUILD");
    const Value& target = values_[object];
    const bool metadataOnly = state.type == Value::Type::dict && state.items.size() == 2 &&
                              values_[state.items[0]].text == "_metadata";
    if (built_ || target.type != Value::Type::dict || !metadataOnly) {
      fail(Kind::unsupported, "BUILD gives " + describe(target) + " the state " + describe(state) +
                                  "; only the state dict's _metadata is accepted");
    }
    built_ = object;
  }

  std::vector<PickledTensor> finish() {
    // STOP must leave exactly one value, no open mark and no bytes after it.
    if (!marks_.empty() || stack_.size() != 1) {
      fail(Kind::malformed, "STOP leaves " + std::to_string(stack_.size()) + " values and " +
                                std::to_string(marks_.size()) +
                                " marks on the stack, where a state dict leaves one value");
    }
    if (pos_ != data_.size()) {
      fail(Kind::malformed, plural(data_.size() - pos_, "byte") + " after STOP");
    }
    const Value& result = values_[stack_[0]];
    if (result.type != Value::Type::dict) {
      fail(Kind::malformed, "the pickle holds " + describe(result) + ", not a state dict");
    }
    // A BUILD on some other dictionary, such as a nested one, is refused.
    if (built_ && *built_ != stack_[0]) {
      fail(Kind::unsupported, "BUILD was applied to a value other than the state dict");
    }
    std::vector<PickledTensor> tensors;
    std::set<std::string_view> keys;
    for (std::size_t i = 0; i < result.items.size(); i += 2) {
      const std::string& key = values_[result.items[i]].text;
      const Value& value = values_[result.items[i + 1]];
      if (value.type != Value::Type::tensor) {
        fail(Kind::malformed,
             "the state dict's " + quote(key) + " is " + describe(value) + ", not a tensor");
      }
      if (!keys.insert(key).second) {
        fail(Kind::malformed, "the state dict holds " + quote(key) + " twice");
      }
      // Copies the recorded tensor and gives it this key. A tensor reached under two keys through
      // the memo yields two entries.
      PickledTensor tensor = tensors_[static_cast<std::size_t>(value.number)];
      tensor.info.key = key;
      // Throws when the view's shape, stride and offset do not fit the storage's element count.
      checkView(tensor.info, tensor.storageElements);
      tensors.push_back(std::move(tensor));
    }
    return tensors;
  }

  // Marks a memo slot that was never stored.
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;

  std::string_view data_;
  std::size_t pos_ = 0;
  std::size_t opAt_ = 0;
  std::vector<Value> values_;
  std::vector<std::uint32_t> stack_;
  std::vector<std::size_t> marks_;  // the stack's size at each open mark
  std::vector<std::uint32_t> memo_;
  std::vector<PickledTensor> tensors_;
  // The index of the object BUILD was applied to; once it is set, any further BUILD fails.
  std::optional<std::uint32_t> built_;
};

}  // namespace

std::vector<PickledTensor> StateDictPickle::read(std::string_view pickle) {
  // A fresh Reader per call, so no state carries over between pickles.
  return Reader(pickle).run();
}

}  // namespace platform::checkpoint
