---
meta:
  id: qx7t
  title: QX7T telemetry frame
  endian: le
  bit-endian: be
doc: |
  :field dest_callsign: ax25_frame.ax25_header.dest_callsign_raw.callsign_ror.callsign
  :field dest_ssid: ax25_frame.ax25_header.dest_ssid_raw.ssid
  :field src_callsign: ax25_frame.ax25_header.src_callsign_raw.callsign_ror.callsign
  :field src_ssid: ax25_frame.ax25_header.src_ssid_raw.ssid
  :field ctl: ax25_frame.ax25_header.ctl
  :field pid: ax25_frame.payload.pid
  :field voltage_1: ax25_frame.payload.ax25_info.voltage_1
  :field voltage_2: ax25_frame.payload.ax25_info.voltage_2
  :field voltage_3: ax25_frame.payload.ax25_info.voltage_3
  :field current_1: ax25_frame.payload.ax25_info.current_1
  :field current_2: ax25_frame.payload.ax25_info.current_2
  :field current_3: ax25_frame.payload.ax25_info.current_3
  :field current_4: ax25_frame.payload.ax25_info.current_4
  :field current_5: ax25_frame.payload.ax25_info.current_5
  :field current_6: ax25_frame.payload.ax25_info.current_6
  :field current_7: ax25_frame.payload.ax25_info.current_7
  :field current_8: ax25_frame.payload.ax25_info.current_8
  :field temperature_1: ax25_frame.payload.ax25_info.temperature_1
  :field temperature_2: ax25_frame.payload.ax25_info.temperature_2
  :field temperature_3: ax25_frame.payload.ax25_info.temperature_3
  :field temperature_4: ax25_frame.payload.ax25_info.temperature_4
  :field voltage_4: ax25_frame.payload.ax25_info.voltage_4
  :field counter: ax25_frame.payload.ax25_info.counter
  :field time_1: ax25_frame.payload.ax25_info.time_1
  :field number_1: ax25_frame.payload.ax25_info.number_1
  :field temperature_5: ax25_frame.payload.ax25_info.temperature_5
  :field temperature_6: ax25_frame.payload.ax25_info.temperature_6
  :field number_2: ax25_frame.payload.ax25_info.number_2
  :field time_2: ax25_frame.payload.ax25_info.time_2
  :field seconds: ax25_frame.payload.ax25_info.seconds
  :field current_9: ax25_frame.payload.ax25_info.current_9
  :field voltage_5: ax25_frame.payload.ax25_info.voltage_5
  :field status_bit_0: ax25_frame.payload.ax25_info.status_bit_0
  :field status_bit_1: ax25_frame.payload.ax25_info.status_bit_1
  :field status_bit_2: ax25_frame.payload.ax25_info.status_bit_2
  :field status_bit_3: ax25_frame.payload.ax25_info.status_bit_3
  :field status_bit_4: ax25_frame.payload.ax25_info.status_bit_4
  :field status_bit_5: ax25_frame.payload.ax25_info.status_bit_5
  :field status_bit_6: ax25_frame.payload.ax25_info.status_bit_6
  :field status_bit_7: ax25_frame.payload.ax25_info.status_bit_7
  :field status_bit_8: ax25_frame.payload.ax25_info.status_bit_8
  :field status_bit_9: ax25_frame.payload.ax25_info.status_bit_9
  :field status_bit_10: ax25_frame.payload.ax25_info.status_bit_10
  :field status_bit_11: ax25_frame.payload.ax25_info.status_bit_11
  :field status_bit_12: ax25_frame.payload.ax25_info.status_bit_12
  :field status_bit_13: ax25_frame.payload.ax25_info.status_bit_13
  :field status_bit_14: ax25_frame.payload.ax25_info.status_bit_14
  :field status_bit_15: ax25_frame.payload.ax25_info.status_bit_15
  :field status_bit_24: ax25_frame.payload.ax25_info.status_bit_24

  The 66-byte telemetry block 24 bytes into the AX.25 frame, little-endian, two's
  complement where signed. Times are seconds since 1970-01-01 00:00:00 UTC; status
  bit 0 is the most significant bit of the status word's first byte.
doc-ref: 'docs/telemetry-block.md in the decoder''s sources: the 66-byte block, byte by byte'
seq:
  - id: ax25_frame
    type: ax25_frame
types:
  ax25_frame:
    seq:
      - id: ax25_header
        type: ax25_header
      - id: payload
        type: ui_frame
  ax25_header:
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
      hbit:
        value: (ssid_mask & 0x80) >> 7
  ui_frame:
    seq:
      - id: pid
        type: u1
      - id: unread
        size: 8
        doc: not part of the telemetry
      - id: ax25_info
        type: telemetry_block
        size: 66
        if: _parent.ax25_header.dest_callsign_raw.callsign_ror.callsign.substring(0, 4) == "QX7T"
  telemetry_block:
    doc: |
      Raw values as sent; the voltages are also given in volts as instances.
    seq:
      - id: voltage_1_mv
        type: u2
        -orig-id: voltage 1 (V)
        doc: mV
      - id: voltage_2_mv
        type: u2
        -orig-id: voltage 2 (V)
        doc: mV
      - id: voltage_3_mv
        type: u2
        -orig-id: voltage 3 (V)
        doc: mV
      - id: current_1
        type: u2
        -orig-id: current 1 (mA)
        doc: mA
      - id: current_2
        type: u2
        -orig-id: current 2 (mA)
        doc: mA
      - id: current_3
        type: u2
        -orig-id: current 3 (mA)
        doc: mA
      - id: current_4
        type: s2
        -orig-id: current 4 (mA)
        doc: mA
      - id: current_5
        type: u2
        -orig-id: current 5 (mA)
        doc: mA
      - id: current_6
        type: u2
        -orig-id: current 6 (mA)
        doc: mA
      - id: current_7
        type: u2
        -orig-id: current 7 (mA)
        doc: mA
      - id: current_8
        type: u2
        -orig-id: current 8 (mA)
        doc: mA
      - id: temperature_1
        type: s2
        -orig-id: temperature 1 (deg C)
        doc: degC
      - id: temperature_2
        type: s2
        -orig-id: temperature 2 (deg C)
        doc: degC
      - id: temperature_3
        type: s2
        -orig-id: temperature 3 (deg C)
        doc: degC
      - id: temperature_4
        type: s2
        -orig-id: temperature 4 (deg C)
        doc: degC
      - id: status_bit_0
        type: b1
        -orig-id: status bit 0
      - id: status_bit_1
        type: b1
        -orig-id: status bit 1
      - id: status_bit_2
        type: b1
        -orig-id: status bit 2
      - id: status_bit_3
        type: b1
        -orig-id: status bit 3
      - id: status_bit_4
        type: b1
        -orig-id: status bit 4
      - id: status_bit_5
        type: b1
        -orig-id: status bit 5
      - id: status_bit_6
        type: b1
        -orig-id: status bit 6
      - id: status_bit_7
        type: b1
        -orig-id: status bit 7
      - id: status_bit_8
        type: b1
        -orig-id: status bit 8
      - id: status_bit_9
        type: b1
        -orig-id: status bit 9
      - id: status_bit_10
        type: b1
        -orig-id: status bit 10
      - id: status_bit_11
        type: b1
        -orig-id: status bit 11
      - id: status_bit_12
        type: b1
        -orig-id: status bit 12
      - id: status_bit_13
        type: b1
        -orig-id: status bit 13
      - id: status_bit_14
        type: b1
        -orig-id: status bit 14
      - id: status_bit_15
        type: b1
        -orig-id: status bit 15
      - id: status_bits_16_to_23
        type: b8
        doc: not read
      - id: status_bit_24
        type: b1
        -orig-id: status bit 24
      - id: status_bits_25_to_31
        type: b7
        doc: not read
      - id: voltage_4_mv
        type: s2
        -orig-id: voltage 4 (V)
        doc: mV
      - id: counter
        type: u4
        -orig-id: counter
      - id: time_1
        type: u4
        -orig-id: time 1 (UTC)
        doc: s since 1970-01-01 00:00:00 UTC
      - id: number_1
        type: u1
        -orig-id: number 1
      - id: unread_45
        size: 1
      - id: temperature_5
        type: s1
        -orig-id: temperature 5 (deg C)
        doc: degC
      - id: temperature_6
        type: s1
        -orig-id: temperature 6 (deg C)
        doc: degC
      - id: unread_48
        size: 4
      - id: number_2
        type: u1
        -orig-id: number 2
      - id: unread_53
        size: 1
      - id: time_2
        type: u4
        -orig-id: time 2 (UTC)
        doc: s since 1970-01-01 00:00:00 UTC
      - id: seconds
        type: u4
        -orig-id: seconds (s)
        doc: s
      - id: current_9
        type: u2
        -orig-id: current 9 (mA)
        doc: mA
      - id: voltage_5_mv
        type: u2
        -orig-id: voltage 5 (V)
        doc: mV
    instances:
      voltage_1:
        value: voltage_1_mv / 1000.0
        doc: V
      voltage_2:
        value: voltage_2_mv / 1000.0
        doc: V
      voltage_3:
        value: voltage_3_mv / 1000.0
        doc: V
      voltage_4:
        value: voltage_4_mv / 1000.0
        doc: V
      voltage_5:
        value: voltage_5_mv / 1000.0
        doc: V
