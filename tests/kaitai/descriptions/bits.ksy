meta:
  id: bits
  endian: be
  bit-endian: be
doc: |
  Bit fields: flags, odd widths across byte borders, little-endian bit order in a type.
  :field flag_a: flag_a
  :field flag_b: flag_b
  :field three: three
  :field eleven: eleven
  :field wide: wide
  :field after: after_bits
  :field le_low: low_first.low
  :field le_flag: low_first.flag
  :field le_rest: low_first.rest
  :field both: both_set
seq:
  - id: flag_a
    type: b1
  - id: flag_b
    type: b1
  - id: three
    type: b3
  - id: eleven
    type: b11
  - id: wide
    type: b26
  - id: after_bits
    type: u1
  - id: low_first
    type: low_first
types:
  low_first:
    meta:
      bit-endian: le
    seq:
      - id: low
        type: b4
      - id: flag
        type: b1
      - id: rest
        type: b11
instances:
  both_set:
    value: flag_a and flag_b
