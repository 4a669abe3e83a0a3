meta:
  id: processes
doc: |
  Bytes turned before they are read: rotated either way, xored with a byte or a key.
  :field ror_value: rotated_right.value
  :field rol_value: rotated_left.value
  :field xor_byte: xored.value
  :field xor_key: keyed
  :field xor_key_text: keyed_text.text
  :field raw_ror: raw_ror
seq:
  - id: rotated_right
    size: 2
    process: ror(3)
    type: word
  - id: rotated_left
    size: 2
    process: rol(2)
    type: word
  - id: xored
    size: 2
    process: xor(0x5a)
    type: word
  - id: keyed
    size: 3
    process: xor([0x12, 0x34])
  - id: keyed_text
    size: 4
    process: xor(0x20)
    type: text
  - id: raw_ror
    size: 2
    process: ror(7)
types:
  word:
    seq:
      - id: value
        type: u2be
  text:
    seq:
      - id: text
        type: str
        size-eos: true
        encoding: ASCII
