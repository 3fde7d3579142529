#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/. Seeds are named for what they are; files
found by fuzzing and kept as regressions are added by hand (crash-*, regress-*) and left alone."""
import base64, hashlib, hmac, json, os, struct, sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def rtu(*pdu):
    body = bytes(pdu)
    return body + struct.pack('<H', crc16(body))


def mbap(tid, unit, pdu):
    pdu = bytes(pdu)
    return struct.pack('>HHHB', tid, 0, len(pdu) + 1, unit) + pdu


def write(target, name, data):
    d = os.path.join(HERE, 'corpus', target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), 'wb') as f:
        f.write(data)


def regs(*values):
    return b''.join(struct.pack('>H', v) for v in values)


PDUS = {
    'read-holding': [3, 0, 0, 0, 10],
    'read-holding-max': [3, 0, 0, 0, 125],
    'read-holding-too-many': [3, 0, 0, 0, 126],
    'read-holding-wrap': [3, 0xFF, 0xFF, 0, 2],
    'read-input': [4, 0, 0, 0, 1],
    'read-coils': [1, 0, 0, 0, 8],
    'write-single': [6, 0, 1, 0x12, 0x34],
    'write-single-downlink': [6, 0, 10, 0, 1],
    'write-multiple': [16, 0, 0, 0, 2, 4] + list(regs(7, 8)),
    'write-multiple-downlink-var': [16, 0, 20, 0, 5, 10] + list(regs(0x0204, 0x0102, 0x0304, 0, 0)),
    'write-multiple-bad-count': [16, 0, 0, 0, 2, 3, 0, 1, 0],
    'write-coils': [15, 0, 0, 0, 8, 1, 0xFF],
    'diagnostics': [8, 0, 0, 0xA5, 0x37],
    'device-id': [0x2B, 0x0E, 1, 0],
}


def rtu_seeds():
    for name, pdu in PDUS.items():
        write('rtu', name, rtu(1, *pdu))
    write('rtu', 'broadcast-write', rtu(0, 6, 0, 2, 0, 9))
    write('rtu', 'other-unit', rtu(7, 3, 0, 0, 0, 1))
    bad = bytearray(rtu(1, 3, 0, 0, 0, 1))
    bad[-1] ^= 0xFF
    write('rtu', 'bad-crc', bytes(bad))
    write('rtu', 'two-frames', rtu(1, 3, 0, 0, 0, 2) + rtu(1, 6, 0, 3, 0, 4))
    write('rtu', 'truncated', rtu(1, 3, 0, 0, 0, 2)[:5])


def mbap_seeds():
    for i, (name, pdu) in enumerate(PDUS.items()):
        write('mbap', name, mbap(i + 1, 1, pdu))
    write('mbap', 'unit-255', mbap(1, 255, PDUS['read-holding']))
    write('mbap', 'unit-0', mbap(1, 0, PDUS['read-holding']))
    write('mbap', 'unit-other', mbap(1, 9, PDUS['read-holding']))
    write('mbap', 'pipelined', mbap(1, 1, PDUS['read-holding']) + mbap(2, 1, PDUS['write-single']) +
          mbap(3, 1, PDUS['read-holding'])[:9])
    write('mbap', 'bad-protocol', struct.pack('>HHHB', 1, 5, 6, 1) + bytes(PDUS['read-holding']))
    write('mbap', 'bad-length', struct.pack('>HHHB', 1, 0, 300, 1) + bytes(PDUS['read-holding']))


V3 = {"applicationID": "1", "applicationName": "cellar", "deviceName": "cellar-sensor-1",
      "deviceProfileName": "temp-sensor-otaa", "deviceProfileID": "f293e453-6d9c-4a22-8c4d-99b2dbe4e94f",
      "devEUI": "70b3d57ed0000001",
      "rxInfo": [{"gatewayID": "b827ebfffe6c3a11", "uplinkID": "3f1c2a9e-5b7d-4c21-9e0a-1d2b3c4d5e6f",
                  "name": "gw-rooftop", "time": "2024-03-18T08:41:07.523194Z", "rssi": -87, "loRaSNR": 7.5,
                  "location": {"latitude": 48.1375, "longitude": 11.5755, "altitude": 520}}],
      "txInfo": {"frequency": 868300000, "dr": 5},
      "adr": True, "fCnt": 1342, "fPort": 2, "data": "AQnEAmQ=",
      "object": {"temperature": 25.4, "humidity": 61, "battery": 100, "nested": {"list": [1, 2.5]}},
      "tags": {"site": "north"}}


def uplink_seeds():
    write('uplink', 'v3-json-object', json.dumps(V3))
    pb = dict(V3)
    del pb['object']
    pb['devEUI'] = 'cLPVftAAAAE='
    pb['objectJSON'] = json.dumps({"battery": 100, "temperature": 25, "counter": -70000})
    pb.update({"confirmedUplink": False, "devAddr": "AaKzxA==", "publishedAt": "2024-03-18T08:41:07.601532Z"})
    write('uplink', 'v3-protobuf-json', json.dumps(pb))
    write('uplink', 'port-3-text-values', json.dumps({"fPort": "3", "fCnt": "12",
                                                      "object": {"nested": {"list": [0, "21.5"]}}}))
    write('uplink', 'odd-values', json.dumps({"fPort": 2.9, "fCnt": -1, "object": {"temperature": "NaN",
                                                                                   "humidity": 1e300}}))
    write('uplink', 'no-port', json.dumps({"object": {"temperature": True}}))
    write('uplink', 'not-an-object', '[1,2,3]')
    write('uplink', 'truncated', json.dumps(V3)[:80])


def config_seeds():
    with open(os.path.join(ROOT, 'examples', 'modbus-server.yaml'), 'rb') as f:
        write('config', 'example', f.read())
    write('config', 'aliases', 'a: &a [x, x, x]\nb: &b [*a, *a, *a]\nc: [*b, *b, *b]\n')
    write('config', 'json-form', json.dumps({"modbus": {"slaveId": 3, "baud": 19200},
                                             "mapping": [{"devEUI": "70b3d57ed0000001",
                                                          "register": [{"addr": 0, "type": "int16",
                                                                        "value": "object.t"}]}]}))
    write('config', 'toml-form', '[modbus]\nslaveId = 3\nbaud = 9600\n[http]\nlistenAddr = ":8080"\n')
    write('config', 'dotenv-form', 'MODBUS_SLAVEID=3\nHTTP_LISTENADDR=":8080"\n# note\n')
    write('config', 'overlapping-registers', 'mapping:\n  - devEUI: "70b3d57ed0000001"\n    register:\n'
          '      - {addr: 0, type: int32, value: a}\n      - {addr: 1, type: int16, value: b}\n')


def json_seeds():
    write('json', 'uplink', json.dumps(V3))
    write('json', 'numbers', '[0,-0,1.5,1e21,1e-7,9007199254740993,-9223372036854775808,18446744073709551615,1e308]')
    write('json', 'strings', '{"a\\\\.b":"\\u00e9\\ud83d\\ude00","\\"":"\\n\\t","":null}')
    write('json', 'nested', '{"object":{"a":[{"b":1}]},"rxInfo":[{"rssi":"-57"}]}')
    write('json', 'two-values', '{"a":1} {"b":2}')
    write('json', 'deep', '[' * 70 + ']' * 70)
    write('json', 'login', '{"user":"admin","password":"secret"}')


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b'=').decode()


def token(header, claims, secret, digest=hashlib.sha512):
    h = b64url(json.dumps(header, separators=(',', ':')).encode())
    c = b64url(json.dumps(claims, separators=(',', ':')).encode())
    sig = hmac.new(secret.encode(), (h + '.' + c).encode(), digest).digest()
    return h + '.' + c + '.' + b64url(sig)


def token_seeds():
    now = 1760000000
    hdr = {"alg": "HS512", "kid": "OauthTokenSecret", "typ": "JWT"}
    claims = {"aud": [""], "exp": now + 3600, "iat": now, "iss": "kestor-lorawan-modbus-gateway", "sub": "admin"}
    write('token', 'valid', token(hdr, claims, 'fuzz-token-secret'))
    write('token', 'bearer-header', 'Bearer ' + token(hdr, claims, 'fuzz-token-secret'))
    write('token', 'expired', token(hdr, dict(claims, exp=now - 1), 'fuzz-token-secret'))
    write('token', 'not-yet', token(hdr, dict(claims, nbf=now + 10), 'fuzz-token-secret'))
    write('token', 'no-kid', token({"alg": "HS512"}, claims, 'fuzz-token-secret'))
    write('token', 'hs256-other-key', token({"alg": "HS256", "kid": "other"}, claims, 'second-secret',
                                            hashlib.sha256))
    write('token', 'wrong-key', token(hdr, claims, 'not-the-secret'))
    write('token', 'alg-none', b64url(b'{"alg":"none"}') + '.' + b64url(b'{}') + '.')
    write('token', 'claims-object', json.dumps(claims))
    write('token', 'claims-expired', json.dumps(dict(claims, exp=now - 5)))


def state_seeds():
    # First byte: 0 register map, 1 activations, 2 device data.
    cells = {"0": {"Val": 215, "Type": 0, "UpdatedAt": "2024-03-18T08:41:07.523194Z"},
             "7": {"Val": 0, "Type": 1, "UpdatedAt": "0001-01-01T00:00:00Z"},
             "65535": {"val": 65535, "type": 0, "updatedAt": "2024-03-18T10:41:07+02:00"},
             "12": {"Val": 1, "Type": 2, "UpdatedAt": "2024-03-18T08:41:07Z"}}
    write('state', 'register-map', b'\x00' + json.dumps(cells).encode())
    write('state', 'register-map-null', b'\x00null')
    write('state', 'register-map-bad-address', b'\x00{"70000":{"Val":1},"x":{"Val":2}}')
    write('state', 'register-map-bad-time', b'\x00{"1":{"Val":1,"UpdatedAt":"1500-01-01T00:00:00.123456789-23:59"}}')
    key = base64.b64encode(bytes(range(16))).decode()
    acts = {"70b3d57ed0000001": {"dev_eui": base64.b64encode(bytes.fromhex("70b3d57ed0000001")).decode(),
                                 "dev_addr": "AaKzxA==", "s_nwk_s_int_key": key, "f_nwk_s_int_key": key,
                                 "nwk_s_enc_key": key, "f_cnt_up": 12, "n_f_cnt_down": 3, "a_f_cnt_down": 4294967295,
                                 "skip_f_cnt_check": True},
            "70b3d57ed0000002": {"DEV_ADDR": "AQIDBA==", "F_CNT_UP": 1}}
    write('state', 'activations', b'\x01' + json.dumps(acts).encode())
    write('state', 'activations-bad-base64', b'\x01{"a":{"dev_eui":"!!"}}')
    write('state', 'activations-big-count', b'\x01{"a":{"f_cnt_up":4294967296}}')
    write('state', 'device-data', b'\x02' + json.dumps({"70b3d57ed0000001-2": V3, "x-1": {"a": [1, 2.5, None]}}).encode())


def http_seeds():
    # First byte: how many bytes arrive per read, minus one.
    now = 1760000000
    hdr = {"alg": "HS512", "kid": "OauthTokenSecret", "typ": "JWT"}
    claims = {"aud": [""], "exp": now + 3600, "iat": now, "iss": "kestor-lorawan-modbus-gateway", "sub": "admin"}
    good = token(hdr, claims, 'fuzz-token-secret')
    heads = {
        'get-ui': 'GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n',
        'get-health-token': 'GET /api/health HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ' + good + '\r\n\r\n',
        'get-health-no-token': 'GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n',
        'get-health-expired': 'GET /api/health HTTP/1.1\r\nAuthorization: Bearer ' +
                              token(hdr, dict(claims, exp=now - 1), 'fuzz-token-secret') + '\r\n\r\n',
        'post-login': 'POST /api/login HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 37\r\n\r\n'
                      '{"user":"admin","password":"secret"}\n',
        'get-login-405': 'GET /api/login HTTP/1.1\r\n\r\n',
        'post-file-slash': 'POST /api/file/ HTTP/1.1\r\nAuthorization: Bearer ' + good +
                           '\r\nContent-Length: 3\r\n\r\nabc',
        'post-restart-chunked': 'POST /api/system/restart HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n',
        'get-chunked-refused': 'GET /version HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n',
        'bad-length': 'POST /api/file HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab',
        'big-length': 'PUT /x HTTP/1.1\r\nContent-Length: 999999\r\n\r\n',
        'expect': 'POST /api/file HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n',
        'lf-only': 'GET /metrics?x=1 HTTP/1.0\nauthorization: bearer ' + good + '\n\n',
        'leading-blank': '\r\nGET /version HTTP/1.1\r\n\r\n',
        'many-lines': 'GET / HTTP/1.1\r\n' + 'X: y\r\n' * 101 + '\r\n',
        'long-line': 'GET /' + 'a' * 8200 + ' HTTP/1.1\r\n\r\n',
        'pipelined': 'GET /version HTTP/1.1\r\n\r\nGET /metrics HTTP/1.1\r\n\r\n',
        'incomplete': 'GET /version HTTP/1.1\r\nHost: x\r\n',
    }
    for i, (name, text) in enumerate(heads.items()):
        write('http', name, bytes([i * 7 % 64]) + text.encode())


def rest_seeds():
    write('rest', 'login', '{"jwt":"eyJhbGciOiJIUzI1NiJ9.e30.sig"}')
    write('rest', 'device', json.dumps({"device": {"applicationID": "1", "description": "cellar", "devEUI": "70b3d57ed0000001",
                                                   "deviceProfileID": "f293e453-6d9c-4a22-8c4d-99b2dbe4e94f",
                                                   "name": "cellar-sensor-1", "referenceAltitude": "520",
                                                   "skipFCntCheck": True, "tags": {"site": "north"},
                                                   "variables": {}},
                                        "lastSeenAt": "2024-03-18T08:41:07Z", "deviceStatusBattery": 255}))
    write('rest', 'device-profiles', json.dumps({"totalCount": "2", "result": [
        {"id": "f293e453-6d9c-4a22-8c4d-99b2dbe4e94f", "name": "temp-sensor-otaa", "organizationID": "1",
         "networkServerID": "1", "createdAt": "2024-03-18T08:41:07Z", "updatedAt": "2024-03-18T08:41:07Z"},
        {"id": "x", "name": "", "organizationID": 7}]}))
    write('rest', 'downlink', '{"fCnt":42}')
    write('rest', 'downlink-text-count', '{"fCnt":"4294967295"}')
    write('rest', 'error', '{"error":"object does not exist","message":"object does not exist","code":5,"details":[]}')
    write('rest', 'error-upper', '{"Error":"x","CODE":"16","Details":[{"@type":"t"}]}')
    write('rest', 'secret-echo', '{"password":"fuzz-login-password","appKey":"00112233445566778899aabbccddeeff"}')
    write('rest', 'not-json', '<html><body>502 Bad Gateway</body></html>')
    write('rest', 'wrong-types', '{"jwt":1,"device":[],"result":{},"totalCount":true,"fCnt":-1}')


if __name__ == '__main__':
    rtu_seeds(); mbap_seeds(); uplink_seeds(); config_seeds(); json_seeds(); token_seeds()
    state_seeds(); http_seeds(); rest_seeds()
