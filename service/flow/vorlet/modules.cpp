// What every runtime carries besides the libraries: `require` (built-in
// modules only), `console`, `_state`, the aliases, `apilib`, `logger`, `crc`,
// and the buffer helpers the checksums read their bytes with.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <new>

#include "service/errors/errors.h"
#include "service/flow/vorlet/api/lib.h"
#include "service/flow/vorlet/engine.h"
#include "service/flow/vorlet/log/log.h"
#include "service/fmtx/fmtx.h"

namespace service::flow::vorlet {

namespace {

const api::Lib apilib;
// Built on the first call and then shared by every runtime in the process. It gets no options, so
// its lines carry none of the four context keys.
const log::Log& LogLib() {
  static const log::Log logLib = log::NewLogger();
  return logLib;
}

errors::ResponseError Wrapped(int code, const std::string& text) {
  return errors::Wrap400Err(errors::New(text), code);
}

// `console` and `require` on top of one native that writes a line.
// `require` knows the modules "console" and "util" and nothing else: no file
// of the machine is ever read.
constexpr const char kPrelude[] = R"JS((function (write) {
  'use strict';
  function inspect(v) {
    if (typeof v === 'string') return v;
    if (v !== null && typeof v === 'object') {
      try { var j = JSON.stringify(v); if (j !== undefined) return j; } catch (e) {}
    }
    return String(v);
  }
  function format(f) {
    var i = 1, args = arguments, out;
    if (typeof f !== 'string') {
      i = 0;
      out = '';
    } else {
      out = f.replace(/%[sdj%]/g, function (m) {
        if (m === '%%') return '%';
        if (i >= args.length) return m;
        var a = args[i++];
        if (m === '%s') return String(a);
        if (m === '%d') return String(Number(a));
        try { return JSON.stringify(a); } catch (e) { return '[Circular]'; }
      });
    }
    for (; i < args.length; i++) out += (out === '' && i === 0 ? '' : ' ') + inspect(args[i]);
    return out;
  }
  function line(stream) {
    return function () { write(stream, format.apply(null, arguments)); };
  }
  var console = {
    log: line(1), info: line(1), debug: line(1), warn: line(2), error: line(2),
  };
  var util = {
    format: format,
    inherits: function (ctor, superCtor) {
      Object.setPrototypeOf(ctor.prototype, superCtor.prototype);
      Object.setPrototypeOf(ctor, superCtor);
    },
  };
  var modules = { console: console, util: util };
  function require(name) {
    if (Object.prototype.hasOwnProperty.call(modules, name)) return modules[name];
    var err = new Error("Cannot find module '" + name + "'");
    err.code = 'MODULE_NOT_FOUND';
    throw err;
  }
  return [require, console];
}))JS";

// Receives the stream number and a text the prelude has already formatted: `console.log("%s=%d",
// "a", "4", true)` arrives as 1 and "a=4 true". Only `warn` and `error` pass 2.
bool NativeWrite(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  const bool to_err = args.get(0).isInt32() && args.get(0).toInt32() == 2;
  std::string text = TextOf(cx, args.get(1));
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  // One buffer and one fwrite keep the stamp, text and line end together when several threads
  // write. The explicit size also keeps a NUL inside the text.
  std::string out = stamp + text + "\n";
  std::FILE* f = to_err ? stderr : stdout;
  std::fwrite(out.data(), 1, out.size(), f);
  std::fflush(f);
  args.rval().setUndefined();
  return true;
}

// Sleeps for whole milliseconds, bounded by the deadline of the running call. With 200 ms left, a
// request for 50.7 sleeps 50 and returns, while one for 1000 sleeps 200 and then stops the script
// with the timeout text.
bool SleepMill(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  double ms = 0;
  if (!JS::ToNumber(cx, args.get(0), &ms)) return false;
  args.rval().setUndefined();
  // The negated test also catches NaN, which fails every comparison, so a missing argument returns
  // at once like zero or a negative one.
  if (!(ms >= 1)) return true;
  // No longer than the call has left: the budget is the bound of a call.
  Vm::Impl& vm = ImplOf(cx);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(vm.deadline - std::chrono::steady_clock::now());
  const double asked = std::trunc(ms);
  const double left_ms = static_cast<double>(std::max<std::int64_t>(0, left.count()));
  // Compared as doubles, before any cast: Infinity or a huge request takes the other branch and
  // never reaches the conversion to int64.
  if (asked <= left_ms) {
    apilib.SleepMill(static_cast<std::int64_t>(asked));
    return true;
  }
  // Sleeping past the budget: the call is over once it is spent.
  apilib.SleepMill(static_cast<std::int64_t>(left_ms));
  return Interrupt(cx, TimeoutText(vm));
}

// One instance per level, chosen by the member pointer. All operands are converted before the log
// is called, so a failing one leaves no partial line.
template <void (log::Log::*Method)(const std::vector<json::Value>&) const>
bool LogLine(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::vector<json::Value> values;
  values.reserve(args.length());
  try {
    for (unsigned i = 0; i < args.length(); ++i) values.push_back(ToHost(cx, args[i]));
  } catch (const std::runtime_error& e) {
    // The message goes in as an argument of "%s", so a percent sign in it is not read as a format.
    JS_ReportErrorUTF8(cx, "%s", e.what());
    return false;
  }
  (LogLib().*Method)(values);
  args.rval().setUndefined();
  return true;
}

// Reports failure by throwing, which suits the setup code that calls it. Natives run under the
// engine's frames and must return false instead. An existing property of that name is overwritten.
void Set(JSContext* cx, JS::HandleObject global, const char* name, JS::HandleValue value, int code) {
  if (!JS_SetProperty(cx, global, name, value)) throw Wrapped(code, TakeError(cx));
}

// ---------------------------------------------------------------- crc

// The `data` text of the message: the argument as a plain value.
std::string DataText(JSContext* cx, JS::HandleValue v) {
  // A value that cannot be converted still has to appear in the error message, so the engine's own
  // text stands in for it.
  try {
    return fmtx::Sprintf("%+v", ToHost(cx, v));
  } catch (const std::runtime_error&) {
    return TextOf(cx, v);
  }
}

// The bytes of `data`, or false with the script stopped.
bool CrcBytes(JSContext* cx, JS::CallArgs& args, bool with_poly, std::int64_t* poly,
              std::span<const std::uint8_t>* bytes) {
  JS::HandleValue data = args.get(0);
  const bool data_ok = IsBuffer(cx, data);
  // The polynomial is judged before the data's verdict is used: when both are wrong, the script
  // sees the message about the polynomial.
  if (with_poly && !IsValid(args.get(1))) return Interrupt(cx, "无效的二项式");
  if (!data_ok) return Interrupt(cx, "data 参数不是有效的 Buffer 对象, " + DataText(cx, data));
  // Converting an object can run its `valueOf`, which is script code. It has to happen before the
  // bytes are taken, because the span points into memory the script can change.
  if (with_poly && !ToClampedInt64(cx, args.get(1), poly)) return false;
  try {
    *bytes = BufferToBytes(cx, data);
  } catch (const std::exception& e) {
    return Interrupt(cx, e.what());
  }
  return true;
}

// checksum16, checksum32 and checksum64: the polynomial's low bits of the
// table cache's width.
template <auto Member>
bool PolyChecksum(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::int64_t poly = 0;
  std::span<const std::uint8_t> bytes;
  if (!CrcBytes(cx, args, true, &poly, &bytes)) return false;
  // The member pointer selects this runtime's table cache. The decltype below only asks for the
  // result type and computes nothing.
  auto& crc = ImplOf(cx).*Member;
  using Poly = decltype(crc.Checksum(bytes, 0));
  // The cast drops the high bits: at a width of 16, 0x18005 becomes 0x8005 and -1 becomes 0xFFFF.
  args.rval().setNumber(static_cast<double>(crc.Checksum(bytes, static_cast<Poly>(poly))));
  return true;
}

bool ChecksumModbus(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::span<const std::uint8_t> bytes;
  // The null pointer is fine here, since `poly` is written only when `with_poly` is set.
  if (!CrcBytes(cx, args, false, nullptr, &bytes)) return false;
  args.rval().setNumber(static_cast<double>(CrcModbus::Checksum(bytes)));
  return true;
}

// A native as the engine calls it: nothing may unwind through the engine's
// frames, and a copy that the runtime's limit refuses (alloc_cap.h) is the
// engine's own out of memory.
template <JSNative F>
bool Guarded(JSContext* cx, unsigned argc, JS::Value* vp) {
  // Only bad_alloc is translated. Any other exception must be caught inside F itself, as LogLine
  // and CrcBytes do for their conversions.
  try {
    return F(cx, argc, vp);
  } catch (const std::bad_alloc&) {
    JS_ReportOutOfMemory(cx);
    return false;
  }
}

// False means an engine error is pending. An absent property is a success with `found` false and
// `out` left as it was, so callers must test `found` before reading `out`.
bool GetProperty(JSContext* cx, JS::HandleObject obj, const char* name, bool* found, JS::MutableHandleValue out) {
  if (!JS_HasProperty(cx, obj, name, found)) return false;
  if (!*found) return true;
  return JS_GetProperty(cx, obj, name, out);
}

}  // namespace

// Evaluates the prelude to a factory function, calls it with the native `write`, and publishes the
// two results as globals. `write` itself lives only in the closure, so scripts reach it through
// `console` alone.
void Equip(JSContext* cx, JS::HandleObject global) {
  JS::CompileOptions opts(cx);
  opts.setFileAndLine("prelude", 1);
  JS::SourceText<mozilla::Utf8Unit> src;
  JS::RootedValue factory(cx);
  // The size leaves out the literal's terminating NUL. Borrowed works because the array is static
  // and outlives the evaluation.
  if (!src.init(cx, kPrelude, sizeof kPrelude - 1, JS::SourceOwnership::Borrowed) ||
      !JS::Evaluate(cx, opts, src, &factory)) {
    throw Wrapped(100040001, TakeError(cx));
  }
  JS::RootedObject write(cx, JS_GetFunctionObject(JS_NewFunction(cx, Guarded<NativeWrite>, 2, 0, "write")));
  JS::RootedValueArray<1> argv(cx);
  argv[0].setObject(*write);
  JS::RootedValue pair(cx);
  if (!JS_CallFunctionValue(cx, nullptr, factory, argv, &pair) || !pair.isObject()) {
    throw Wrapped(100040001, TakeError(cx));
  }
  JS::RootedObject list(cx, &pair.toObject());
  JS::RootedValue v(cx);
  // The indexes follow the prelude's `return [require, console]`; changing the order there means
  // changing it here.
  if (!JS_GetElement(cx, list, 0, &v)) throw Wrapped(100040001, TakeError(cx));
  Set(cx, global, "require", v, 100040001);
  if (!JS_GetElement(cx, list, 1, &v)) throw Wrapped(100040001, TakeError(cx));
  Set(cx, global, "console", v, 100040001);

  JS::RootedObject state(cx, JS_NewPlainObject(cx));
  if (!state) throw Wrapped(100040001, TakeError(cx));
  v.setObject(*state);
  Set(cx, global, "_state", v, 100040001);
}

// Needs the libraries' globals in place, because it reads them to build the aliases and to unwrap
// `Buffer`.
void EquipAfterLibraries(JSContext* cx, JS::HandleObject global) {
  JS::RootedValue v(cx);
  const std::pair<const char*, const char*> aliases[] = {
      {"_", "lodash"}, {"CryptoJS", "cryptoJs"}, {"formulajs", "formulajsformulajs"}, {"iconv", "iconvLite"}};
  for (const auto& [alias, name] : aliases) {
    // An absent global reads as undefined without an error, and the alias then becomes undefined
    // too. `Buffer` below is stricter and must be an object.
    if (!JS_GetProperty(cx, global, name, &v)) throw Wrapped(100040002, TakeError(cx));
    Set(cx, global, alias, v, 100040002);
  }
  // The buffer package's export object gives way to its buffer class.
  if (!JS_GetProperty(cx, global, "Buffer", &v) || !v.isObject()) throw Wrapped(100040002, TakeError(cx));
  // The export object gets its own root because `v`, which held it until now, is overwritten by
  // the next read.
  JS::RootedObject exports(cx, &v.toObject());
  if (!JS_GetProperty(cx, exports, "Buffer", &v)) throw Wrapped(100040002, TakeError(cx));
  Set(cx, global, "Buffer", v, 100040002);

  JS::RootedObject lib(cx, JS_NewPlainObject(cx));
  if (!lib || !JS_DefineFunction(cx, lib, "SleepMill", Guarded<SleepMill>, 1, JSPROP_ENUMERATE)) {
    throw Wrapped(100040001, TakeError(cx));
  }
  v.setObject(*lib);
  Set(cx, global, "apilib", v, 100040001);

  JS::RootedObject logger(cx, JS_NewPlainObject(cx));
  // The chain stops at the first failure, so the error taken below belongs to that step. The 0 is
  // just the function's `length`; LogLine reads however many operands arrive.
  if (!logger || !JS_DefineFunction(cx, logger, "Debug", Guarded<LogLine<&log::Log::Debug>>, 0, JSPROP_ENUMERATE) ||
      !JS_DefineFunction(cx, logger, "Info", Guarded<LogLine<&log::Log::Info>>, 0, JSPROP_ENUMERATE) ||
      !JS_DefineFunction(cx, logger, "Warn", Guarded<LogLine<&log::Log::Warn>>, 0, JSPROP_ENUMERATE) ||
      !JS_DefineFunction(cx, logger, "Error", Guarded<LogLine<&log::Log::Error>>, 0, JSPROP_ENUMERATE)) {
    throw Wrapped(100040001, TakeError(cx));
  }
  v.setObject(*logger);
  Set(cx, global, "logger", v, 100040001);

  AttachCrc(cx, global);
}

// Fills the object completely before it becomes the global `crc`. Each polynomial checksum is
// bound to its own cache in Vm::Impl, while the Modbus one uses none.
void AttachCrc(JSContext* cx, JS::HandleObject global) {
  JS::RootedObject crc(cx, JS_NewPlainObject(cx));
  if (!crc || !JS_DefineFunction(cx, crc, "checksum16", Guarded<PolyChecksum<&Vm::Impl::crc16>>, 2, JSPROP_ENUMERATE) ||
      !JS_DefineFunction(cx, crc, "checksum32", Guarded<PolyChecksum<&Vm::Impl::crc32>>, 2, JSPROP_ENUMERATE) ||
      !JS_DefineFunction(cx, crc, "checksum64", Guarded<PolyChecksum<&Vm::Impl::crc64>>, 2, JSPROP_ENUMERATE) ||
      !JS_DefineFunction(cx, crc, "checksumModbus", Guarded<ChecksumModbus>, 1, JSPROP_ENUMERATE)) {
    throw Wrapped(100040001, TakeError(cx));
  }
  JS::RootedValue v(cx, JS::ObjectValue(*crc));
  Set(cx, global, "crc", v, 100040001);
}

// ---------------------------------------------------------------- buffers

bool IsValid(JS::HandleValue value) {
  // Only undefined, null and NaN are refused. Zero, false and an empty string count as valid, so a
  // polynomial of 0 is accepted.
  if (value.isUndefined() || value.isNull()) return false;
  if (value.isNumber() && std::isnan(value.toNumber())) return false;
  return true;
}

// Judges by shape: any object with a `buffer` property, own or inherited, passes. A plain
// Uint8Array passes too, but BufferToBytes then refuses it for want of an `offset`.
bool IsBuffer(JSContext* cx, JS::HandleValue value) {
  if (!IsValid(value) || !value.isObject()) return false;
  JS::RootedObject obj(cx, &value.toObject());
  bool found = false;
  if (!JS_HasProperty(cx, obj, "buffer", &found)) {
    // The lookup can throw, for instance from a proxy. Clearing the error lets callers treat false
    // as a plain no.
    JS_ClearPendingException(cx);
    return false;
  }
  return found;
}

// Strings holding a whole integer are parsed directly, which keeps digits a double would lose:
// "9007199254740993" stays exact instead of ending in 2. Everything else goes through the engine's
// number conversion and is truncated and clamped. False means that conversion threw.
bool ToClampedInt64(JSContext* cx, JS::HandleValue value, std::int64_t* out) {
  if (value.isString()) {
    std::string text = TextOf(cx, value);
    std::size_t b = text.find_first_not_of(" \t\n\r\f\v");
    std::size_t e = text.find_last_not_of(" \t\n\r\f\v");
    std::string t = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
    int base = 10;
    std::size_t skip = 0;
    // Setting bit 0x20 folds the prefix letter to lower case, so "0X1F" and "0x1f" both give 31. A
    // bare "0x" is too short and ends up as NaN, hence 0.
    if (t.size() > 2 && t[0] == '0') {
      char p = static_cast<char>(t[1] | 0x20);
      if (p == 'x') base = 16;
      if (p == 'o') base = 8;
      if (p == 'b') base = 2;
      if (base != 10) skip = 2;
    }
    // from_chars accepts a leading minus but no plus, so the plus is stepped over.
    if (skip == 0 && !t.empty() && t[0] == '+') skip = 1;
    std::int64_t n = 0;
    const char* first = t.data() + skip;
    const char* last = t.data() + t.size();
    auto [ptr, ec] = std::from_chars(first, last, n, base);
    // The whole text must be consumed: "12.9" stops at the point and becomes 12 through the double
    // below. An overflowing "9223372036854775808" also falls through and is clamped. "0x-5" is
    // turned away here because from_chars would read it as -5.
    if (first != last && ec == std::errc() && ptr == last && (base == 10 || *first != '-')) {
      *out = n;
      return true;
    }
  }
  // The bounds below are exactly 2^63 and -2^63, both representable as doubles. Values beyond them
  // are clamped first, since casting them to int64 would be undefined.
  double d = 0;
  if (!JS::ToNumber(cx, value, &d)) return false;
  if (std::isnan(d)) {
    *out = 0;
  } else if (d >= 9223372036854775808.0) {
    *out = std::numeric_limits<std::int64_t>::max();
  } else if (d <= -9223372036854775808.0) {
    *out = std::numeric_limits<std::int64_t>::min();
  } else {
    *out = static_cast<std::int64_t>(std::trunc(d));
  }
  return true;
}

// Returns a view into the ArrayBuffer, not a copy. The caller must keep the value alive and finish
// with the span before script code or a garbage collection can run.
std::span<const std::uint8_t> BufferToBytes(JSContext* cx, JS::HandleValue value) {
  if (!value.isObject()) throw errors::New400Response(100040007, "参数格式非Object");
  JS::RootedObject obj(cx, &value.toObject());
  bool found = false;
  JS::RootedValue buffer(cx);
  if (!GetProperty(cx, obj, "buffer", &found, &buffer)) throw Wrapped(100040005, TakeError(cx));
  if (!found) throw errors::New400Response(100040008, "未找到buffer");
  if (!buffer.isObject() || !JS::IsArrayBufferObject(&buffer.toObject())) {
    throw errors::New400Response(100040009, "参数格式非arrayBuffer");
  }
  // The -1 stands for a missing property, so an object without `offset` or `length` fails the
  // range check below.
  std::int64_t window[2] = {-1, -1};
  const char* names[2] = {"offset", "length"};
  JS::RootedValue v(cx);
  for (int i = 0; i < 2; ++i) {
    if (!GetProperty(cx, obj, names[i], &found, &v)) throw Wrapped(100040005, TakeError(cx));
    if (found && !ToClampedInt64(cx, v, &window[i])) throw Wrapped(100040005, TakeError(cx));
  }
  const std::int64_t offset = window[0];
  const std::int64_t length = window[1];
  // Fetched only after both properties are read, since a getter or `valueOf` could have changed
  // the buffer or moved objects. The raw pointer is unrooted, so no engine call that may collect
  // belongs after it.
  JSObject* array_buffer = &buffer.toObject();
  const auto size = static_cast<std::int64_t>(JS::GetArrayBufferByteLength(array_buffer));
  // Subtracting avoids the overflow that offset + length could cause. With size 10 and offset 8, a
  // length of 2 passes and 3 is refused; offset 10 with length 0 is still valid.
  if (offset < 0 || length < 0 || offset > size || length > size - offset) {
    json::Value data = {{"offset", offset}, {"length", length}};
    throw errors::New400ErrResponse(100040010, std::move(data), "offset %d 或 length %d 超出 buffer 大小", offset,
                                    length);
  }
  if (length == 0) return {};
  bool shared = false;
  JS::AutoCheckCannotGC nogc;
  const std::uint8_t* storage = JS::GetArrayBufferData(array_buffer, &shared, nogc);
  return {storage + offset, static_cast<std::size_t>(length)};
}

}  // namespace service::flow::vorlet
