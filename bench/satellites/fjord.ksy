meta:
  id: fjord
  title: Two kinds of frame told apart by their first byte, big-endian, for the pipeline benchmark
  endian: be
  imports:
    - ax25_header
doc: |
  :field dest_callsign: ax25_frame.header.dest_callsign_raw.callsign_ror.callsign
  :field src_callsign: ax25_frame.header.src_callsign_raw.callsign_ror.callsign
  :field frame_type: ax25_frame.frame_type
  :field eps_battery_voltage: ax25_frame.body.battery_voltage
  :field eps_battery_current: ax25_frame.body.battery_current
  :field eps_bus_3v3_current: ax25_frame.body.bus_3v3_current
  :field eps_bus_5v_current: ax25_frame.body.bus_5v_current
  :field eps_temperature: ax25_frame.body.temperature
  :field eps_boots: ax25_frame.body.boots
  :field eps_outputs_on: ax25_frame.body.outputs_on
  :field obc_uptime: ax25_frame.body.uptime
  :field obc_temperature: ax25_frame.body.obc_temperature
  :field obc_free_memory: ax25_frame.body.free_memory
  :field obc_last_command: ax25_frame.body.last_command
  :field obc_errors: ax25_frame.body.errors
  :field obc_clock: ax25_frame.body.clock
seq:
  - id: ax25_frame
    type: frame
types:
  frame:
    seq:
      - id: header
        type: ax25_header
      - id: frame_type
        type: u1
      - id: body
        type:
          switch-on: frame_type
          cases:
            1: eps
            2: obc
  eps:
    seq:
      - id: battery_mv
        type: u2
      - id: battery_current
        type: s2
      - id: bus_3v3_current
        type: u2
      - id: bus_5v_current
        type: u2
      - id: temperature_raw
        type: s2
      - id: boots
        type: u4
      - id: outputs_on
        type: u1
      - id: padding
        size: 5
    instances:
      battery_voltage:
        value: battery_mv * 0.001
      temperature:
        value: temperature_raw / 10.0
  obc:
    seq:
      - id: uptime
        type: u4
      - id: obc_temperature
        type: s1
      - id: free_memory
        type: u4
      - id: last_command
        type: u2
      - id: errors
        type: u2
      - id: clock
        type: u4
      - id: padding
        size: 1
