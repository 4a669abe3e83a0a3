meta:
  id: switches
  endian: le
doc: |
  Switches on text (a shifted callsign), on integers, on enums, with and without a
  default case; names given twice, one path a case, said once with the last value
  present.
  :field callsign: callsign.text
  :field kind: kind
  :field body_int: body.int_value
  :field body_text: body.text_value
  :field body_default: body.other
  :field kind_is_text: kind_is_text
  :field by_name_value: by_name.value
  :field by_name_spare: by_name.spare
  :field sized: sized
  :field value: by_name.value
  :field kind_value: body.int_value
  :field value: body.other
  :field kind_value: body.text_value
seq:
  - id: callsign
    type: shifted
    size: 6
    process: ror(1)
  - id: kind
    type: u1
    enum: kind
  - id: body
    type:
      switch-on: kind
      cases:
        'kind::integer': int_body
        'kind::text': text_body
        _: other_body
  - id: by_name
    type:
      switch-on: callsign.text
      cases:
        '"CQ    "': cq_body
        '"BEACON"': beacon_body
  - id: sized
    type:
      switch-on: kind.to_i & 3
      cases:
        0: u1
        1: u2
        2: u4be
        3: s2
enums:
  kind:
    1: integer
    2: text
    0x10: reserved
types:
  shifted:
    seq:
      - id: text
        type: str
        size-eos: true
        encoding: ASCII
  int_body:
    seq:
      - id: int_value
        type: s2
  text_body:
    seq:
      - id: text_value
        type: str
        size: 3
        encoding: ASCII
  other_body:
    seq:
      - id: other
        type: u1
  cq_body:
    seq:
      - id: value
        type: u2be
  beacon_body:
    seq:
      - id: value
        type: u1
      - id: spare
        type: u1
instances:
  kind_is_text:
    value: kind == kind::text
