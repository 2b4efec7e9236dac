// Packed BCD: two decimal digits per byte, the tens digit in the high nibble.
// The buffers come from the package's own buffer class (not the global Buffer,
// which is defined only by a library loaded after this one).
'use strict'

var Buffer = require('buffer-5').Buffer

var pairs = new Array(100)
for (var i = 0; i < 100; i++) {
  pairs[i] = ((i / 10) | 0) * 16 + (i % 10)
}

// num as an unsigned 32-bit integer, big-endian in digit order. `length` is
// absent (as many bytes as digit pairs), a number of bytes (zero padding in
// front, or only the lowest pairs), or a buffer to overwrite and return.
function encode (num, length) {
  var n = num >>> 0
  var digits = []
  while (n > 0) {
    digits.push(pairs[n % 100])
    n = Math.floor(n / 100)
  }
  var target
  if (Buffer.isBuffer(length)) {
    target = length
    length = target.length
  } else {
    if (length === undefined || length === null) length = digits.length
    target = Buffer.alloc(length)
  }
  for (var k = 0; k < length; k++) {
    target[length - 1 - k] = k < digits.length ? digits[k] : 0
  }
  return target
}

// Any array-like of bytes back to a number; a nibble above 9 is an error.
function decode (buffer) {
  var n = 0
  for (var k = 0; k < buffer.length; k++) {
    var b = buffer[k]
    var high = b >> 4
    if (high > 9) throw new Error('wrong buffer')
    n = n * 10 + high
    var low = b & 0x0f
    if (low > 9) throw new Error('wrong buffer')
    n = n * 10 + low
  }
  return n
}

module.exports = { encode: encode, decode: decode }
