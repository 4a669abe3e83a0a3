meta:
  id: expressions
  endian: le
doc: |
  The expression language on read values: arithmetic with Kaitai's floor division and
  modulo, bit operators, comparisons, logic, the conditional, literals in every base,
  floats, text and byte arrays, and methods.
  :field a: a
  :field b: b
  :field sum: sum
  :field difference: difference
  :field product: product
  :field quotient: quotient
  :field remainder: remainder
  :field negative_quotient: negative_quotient
  :field negative_remainder: negative_remainder
  :field float_quotient: float_quotient
  :field bit_and: bit_and
  :field bit_or: bit_or
  :field bit_xor: bit_xor
  :field bit_not: bit_not
  :field shifted: shifted
  :field less: less
  :field compared: compared
  :field logic: logic
  :field chosen: chosen
  :field bases: bases
  :field float_literal: float_literal
  :field text: text
  :field text_length: text_length
  :field bytes_literal: bytes_literal
  :field bytes_size: bytes_size
  :field bytes_first: bytes_first
  :field bytes_last: bytes_last
  :field to_text: to_text
  :field parsed_text: parsed_text
  :field enum_compare: enum_compare
  :field min_value: min_value
  :field max_value: max_value
  :field divided_by_b: divided_by_b
seq:
  - id: a
    type: s2
  - id: b
    type: u1
  - id: c
    type: u1
    enum: colour
  - id: list
    type: u1
    repeat: expr
    repeat-expr: 3
enums:
  colour:
    0: red
    1: green
    2: blue
instances:
  sum:
    value: a + b + 1
  difference:
    value: a - b - 0x10
  product:
    value: a * b * -3
  quotient:
    value: a / 7
  remainder:
    value: a % 7
  negative_quotient:
    value: (a - 1000) / 7
  negative_remainder:
    value: (a - 1000) % 7
  float_quotient:
    value: a / 4.0 + b * 0.5
  bit_and:
    value: a & 0xf0f0
  bit_or:
    value: b | 0b1000_0001
  bit_xor:
    value: b ^ 0o17
  bit_not:
    value: ~b
  shifted:
    value: (b << 3) + ((a & 0x7fff) >> 2)
  less:
    value: a < b
  compared:
    value: '(a >= b ? 1 : 0) + (a <= b ? 2 : 0) + (a == b ? 4 : 0) + (a != b ? 8 : 0) + (a > b ? 16 : 0)'
  logic:
    value: (a > 0 and b > 0) or not (b < 10)
  chosen:
    value: 'b > 128 ? a : b > 64 ? -a : 0'
  bases:
    value: 0x1F + 0b101 + 0o17 + 1_000
  float_literal:
    value: 1.5e2 + 0.25
  text:
    value: '"abc" + "def"'
  text_length:
    value: text.length
  bytes_literal:
    value: '[0x41, 0x42, 0x43]'
  bytes_size:
    value: bytes_literal.size
  bytes_first:
    value: bytes_literal.first
  bytes_last:
    value: bytes_literal.last
  to_text:
    value: a.to_s
  parsed_text:
    value: '"-42".to_i + "ff".to_i(16)'
  enum_compare:
    value: c == colour::blue
  min_value:
    value: list.min
  max_value:
    value: list.max
  divided_by_b:
    value: a / ((b | 1) - 128)
