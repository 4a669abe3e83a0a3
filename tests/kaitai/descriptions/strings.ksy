meta:
  id: strings
  encoding: ASCII
doc: |
  Text: ended by a terminator, of a size, to the end; UTF-8 and ASCII; fixed
  contents and valid checks; numbers written as text.
  :field magic: magic
  :field name: name
  :field name_length: name_length
  :field label: label
  :field utf8: utf8_text
  :field number: number_text
  :field number_value: number_value
  :field hex_value: hex_value
  :field reversed: reversed
  :field kept_terminator: kept
  :field rest: rest
  :field as_text: as_text
seq:
  - id: magic
    contents: 'KS'
  - id: version
    type: u1
    valid:
      min: 1
      max: 9
  - id: name
    type: strz
  - id: label
    type: str
    size: 4
  - id: utf8_text
    type: str
    size: 4
    encoding: UTF-8
  - id: number_text
    type: str
    terminator: 0x2c
  - id: hex_text
    type: str
    size: 2
  - id: kept
    type: str
    terminator: 0x3b
    include: true
  - id: rest
    type: str
    size-eos: true
instances:
  name_length:
    value: name.length
  number_value:
    value: number_text.to_i
  hex_value:
    value: hex_text.to_i(16)
  reversed:
    value: label.reverse
  as_text:
    value: version.to_s + "/" + name
