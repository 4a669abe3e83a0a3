meta:
  id: ax25_header
  endian: le
doc: |
  The AX.25 address header of a UI frame: destination and source, each six
  characters shifted left by one and an SSID byte, then the control byte and the PID.
seq:
  - id: dest_callsign_raw
    type: callsign_raw
  - id: dest_ssid_raw
    type: ssid_mask
  - id: src_callsign_raw
    type: callsign_raw
  - id: src_ssid_raw
    type: ssid_mask
  - id: ctl
    type: u1
  - id: pid
    type: u1
types:
  callsign_raw:
    seq:
      - id: callsign_ror
        process: ror(1)
        size: 6
        type: callsign
  callsign:
    seq:
      - id: callsign
        type: str
        encoding: ASCII
        size: 6
  ssid_mask:
    seq:
      - id: ssid_mask
        type: u1
    instances:
      ssid:
        value: (ssid_mask & 0x1f) >> 1
