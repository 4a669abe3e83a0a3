meta:
  id: instances
  endian: le
doc: |
  Instances read when asked: at a position, of a size, of a type, behind an if; and
  what the stream says of itself.
  :field header: header
  :field at_pos: at_pos
  :field sized: at_pos_sized
  :field typed_a: typed.a
  :field typed_b: typed.b
  :field maybe: maybe
  :field frame_size: frame_size
  :field pos_after: pos_after.here
  :field eof_after: pos_after.at_end
  :field tail_at_end: tail.at_end
  :field from_end: from_end
seq:
  - id: header
    type: u1
  - id: pos_after
    type: where
    size: 3
  - id: tail
    size-eos: true
    type: where
types:
  where:
    seq:
      - id: one
        type: u1
    instances:
      here:
        value: _io.pos
      at_end:
        value: _io.eof
  pair:
    seq:
      - id: a
        type: u1
      - id: b
        type: s1
instances:
  at_pos:
    pos: header & 0x0f
    type: u2
  at_pos_sized:
    pos: 2
    size: header >> 5
  typed:
    pos: 1
    type: pair
  maybe:
    pos: 3
    type: u1
    if: header > 0x80
  frame_size:
    value: _io.size
  from_end:
    pos: _io.size - 2
    type: u2be
