meta:
  id: gale
  title: A beacon with text, floats and a long counter, for the pipeline benchmark
  endian: le
  imports:
    - ax25_header
doc: |
  :field dest_callsign: ax25_frame.header.dest_callsign_raw.callsign_ror.callsign
  :field src_callsign: ax25_frame.header.src_callsign_raw.callsign_ror.callsign
  :field status_text: ax25_frame.info.status_text
  :field latitude: ax25_frame.info.latitude
  :field longitude: ax25_frame.info.longitude
  :field altitude: ax25_frame.info.altitude_km
  :field gyro_x: ax25_frame.info.gyro_x
  :field gyro_y: ax25_frame.info.gyro_y
  :field gyro_z: ax25_frame.info.gyro_z
  :field magnetometer_x: ax25_frame.info.magnetometer_x
  :field magnetometer_y: ax25_frame.info.magnetometer_y
  :field magnetometer_z: ax25_frame.info.magnetometer_z
  :field frames_sent: ax25_frame.info.frames_sent
  :field payload_temperature: ax25_frame.info.payload_temperature
  :field payload_on: ax25_frame.info.payload_on
seq:
  - id: ax25_frame
    type: frame
types:
  frame:
    seq:
      - id: header
        type: ax25_header
      - id: info
        type: info
  info:
    seq:
      - id: status_text
        type: str
        encoding: ASCII
        size: 12
      - id: latitude
        type: f4
      - id: longitude
        type: f4
      - id: altitude_m
        type: u4
      - id: gyro_x
        type: f4
      - id: gyro_y
        type: f4
      - id: gyro_z
        type: f4
      - id: magnetometer_x
        type: s2
      - id: magnetometer_y
        type: s2
      - id: magnetometer_z
        type: s2
      - id: frames_sent
        type: u8
      - id: payload_temperature
        type: s1
      - id: payload_flags
        type: u1
    instances:
      altitude_km:
        value: altitude_m / 1000.0
      payload_on:
        value: (payload_flags & 1) == 1
