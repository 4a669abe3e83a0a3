meta:
  id: ember
  title: A power beacon, little-endian, for the pipeline benchmark
  endian: le
  imports:
    - ax25_header
doc: |
  :field dest_callsign: ax25_frame.header.dest_callsign_raw.callsign_ror.callsign
  :field src_callsign: ax25_frame.header.src_callsign_raw.callsign_ror.callsign
  :field src_ssid: ax25_frame.header.src_ssid_raw.ssid
  :field battery_voltage: ax25_frame.beacon.battery_voltage
  :field bus_voltage: ax25_frame.beacon.bus_voltage
  :field panel_x_voltage: ax25_frame.beacon.panel_x_voltage
  :field panel_y_voltage: ax25_frame.beacon.panel_y_voltage
  :field panel_z_voltage: ax25_frame.beacon.panel_z_voltage
  :field battery_current: ax25_frame.beacon.battery_current
  :field panel_x_current: ax25_frame.beacon.panel_x_current
  :field panel_y_current: ax25_frame.beacon.panel_y_current
  :field panel_z_current: ax25_frame.beacon.panel_z_current
  :field battery_temperature: ax25_frame.beacon.battery_temperature
  :field board_temperature: ax25_frame.beacon.board_temperature
  :field panel_x_temperature: ax25_frame.beacon.panel_x_temperature
  :field panel_y_temperature: ax25_frame.beacon.panel_y_temperature
  :field uptime: ax25_frame.beacon.uptime
  :field reboots: ax25_frame.beacon.reboots
  :field mode: ax25_frame.beacon.mode
  :field heater_on: ax25_frame.beacon.heater_on
  :field charging: ax25_frame.beacon.charging
  :field antenna_deployed: ax25_frame.beacon.antenna_deployed
  :field safe_mode: ax25_frame.beacon.safe_mode
  :field rssi: ax25_frame.beacon.rssi
seq:
  - id: ax25_frame
    type: frame
types:
  frame:
    seq:
      - id: header
        type: ax25_header
      - id: beacon
        type: beacon
  beacon:
    seq:
      - id: battery_mv
        type: u2
      - id: bus_mv
        type: u2
      - id: panel_mv
        type: u2
        repeat: expr
        repeat-expr: 3
      - id: battery_current
        type: s2
      - id: panel_x_current
        type: u2
      - id: panel_y_current
        type: u2
      - id: panel_z_current
        type: u2
      - id: battery_temperature
        type: s2
      - id: board_temperature
        type: s2
      - id: panel_x_temperature
        type: s1
      - id: panel_y_temperature
        type: s1
      - id: uptime
        type: u4
      - id: reboots
        type: u2
      - id: mode
        type: u1
        enum: modes
      - id: heater_on
        type: b1
      - id: charging
        type: b1
      - id: antenna_deployed
        type: b1
      - id: safe_mode
        type: b1
      - id: spare_flags
        type: b4
      - id: rssi
        type: s1
    instances:
      battery_voltage:
        value: battery_mv / 1000.0
      bus_voltage:
        value: bus_mv / 1000.0
      panel_x_voltage:
        value: panel_mv[0] / 1000.0
      panel_y_voltage:
        value: panel_mv[1] / 1000.0
      panel_z_voltage:
        value: panel_mv[2] / 1000.0
enums:
  modes:
    0: startup
    1: nominal
    2: safe
