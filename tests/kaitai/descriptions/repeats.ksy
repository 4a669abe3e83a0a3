meta:
  id: repeats
  endian: be
doc: |
  Repeats: a counted one, one until a marker, one to the end; and what arrays say.
  :field count: count
  :field counted_first: counted_first
  :field counted_last: counted_last
  :field counted_min: counted_min
  :field counted_max: counted_max
  :field counted_size: counted_size
  :field second: counted[1]
  :field until_size: until_size
  :field until_last: until_last
  :field rest_size: rest_size
  :field rest_first: rest_first
  :field rest_sum: rest_sum
seq:
  - id: count
    type: u1
  - id: counted
    type: s2
    repeat: expr
    repeat-expr: count % 5
  - id: until_marker
    type: marked
    repeat: until
    repeat-until: _.value == 0xff or _.value == 0
  - id: rest
    type: u1
    repeat: eos
types:
  marked:
    seq:
      - id: value
        type: u1
instances:
  counted_first:
    value: counted.first
  counted_last:
    value: counted.last
  counted_min:
    value: counted.min
  counted_max:
    value: counted.max
  counted_size:
    value: counted.size
  until_size:
    value: until_marker.size
  until_last:
    value: until_marker.last.value
  rest_size:
    value: rest.size
  rest_first:
    value: rest.first
  rest_sum:
    value: 'rest.size > 1 ? rest[0] + rest[1] : -1'
