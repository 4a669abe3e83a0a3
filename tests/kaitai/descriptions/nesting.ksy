meta:
  id: nesting
  endian: be
doc: |
  Types within types that look up to their parent and to the root, and a cast.
  :field scale: scale
  :field outer_raw: outer.raw
  :field outer_scaled: outer.scaled
  :field inner_raw: outer.inner.raw
  :field inner_from_root: outer.inner.from_root
  :field inner_from_parent: outer.inner.from_parent
  :field inner_deep: outer.inner.deepest.value
  :field cast: cast_value
seq:
  - id: scale
    type: u1
  - id: outer
    type: outer
    size: 6
types:
  outer:
    seq:
      - id: raw
        type: u1
      - id: inner
        type: inner
    instances:
      scaled:
        value: raw * _root.scale
    types:
      inner:
        seq:
          - id: raw
            type: u2
          - id: deepest
            type: deepest
        instances:
          from_root:
            value: _root.scale + raw
          from_parent:
            value: _parent.raw - raw
        types:
          deepest:
            seq:
              - id: value
                type: s2
            instances:
              up:
                value: _parent._parent.raw
instances:
  cast_value:
    value: outer.as<outer>.inner.deepest.up
