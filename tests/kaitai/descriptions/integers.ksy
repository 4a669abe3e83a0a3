meta:
  id: integers
  endian: le
doc: |
  Every integer and float width in both byte orders, and a type of its own order.
  :field a_u1: a_u1
  :field a_s1: a_s1
  :field a_u2: a_u2
  :field a_s2: a_s2
  :field a_u4: a_u4
  :field a_s4: a_s4
  :field a_u8: a_u8
  :field a_s8: a_s8
  :field b_u2: b_u2be
  :field b_s2: b_s2be
  :field b_u4: b_u4be
  :field b_s4: b_s4be
  :field b_u8: b_u8be
  :field b_s8: b_s8be
  :field a_f4: a_f4
  :field a_f8: a_f8
  :field b_f4: b_f4be
  :field b_f8: b_f8be
  :field flipped_u2: flipped.x
  :field flipped_s4: flipped.y
  :field sum: sum
seq:
  - id: a_u1
    type: u1
  - id: a_s1
    type: s1
  - id: a_u2
    type: u2
  - id: a_s2
    type: s2
  - id: a_u4
    type: u4
  - id: a_s4
    type: s4
  - id: a_u8
    type: u8
  - id: a_s8
    type: s8
  - id: b_u2be
    type: u2be
  - id: b_s2be
    type: s2be
  - id: b_u4be
    type: u4be
  - id: b_s4be
    type: s4be
  - id: b_u8be
    type: u8be
  - id: b_s8be
    type: s8be
  - id: a_f4
    type: f4
  - id: a_f8
    type: f8
  - id: b_f4be
    type: f4be
  - id: b_f8be
    type: f8be
  - id: flipped
    type: big_endian
types:
  big_endian:
    meta:
      endian: be
    seq:
      - id: x
        type: u2
      - id: y
        type: s4
instances:
  sum:
    value: a_u1 + a_s1 + a_u2 + a_s2 + b_u2be + b_s2be
