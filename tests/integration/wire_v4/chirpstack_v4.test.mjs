// Wire proof of our ChirpStack v4 definitions (proto/api.proto, proto/common.proto): ChirpStack's
// own generated client (@chirpstack/chirpstack-api with @grpc/grpc-js) drives the simulator, which
// serves the API from our definitions, the same ones the daemon's client is built from. Each
// message goes both ways: what the client sets is read back through the API and through the
// simulator's /sim/ state (our side's decoding of each field), and what the simulator answers is
// read by the client field by field.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

import { freeLoopbackHost, waitFor, startProcess, canConnect } from '../../browser/ui/harness.mjs';

const require = createRequire(import.meta.url);
const grpc = require('@grpc/grpc-js');
const devicePb = require('@chirpstack/chirpstack-api/api/device_pb');
const deviceGrpc = require('@chirpstack/chirpstack-api/api/device_grpc_pb');
const profilePb = require('@chirpstack/chirpstack-api/api/device_profile_pb');
const profileGrpc = require('@chirpstack/chirpstack-api/api/device_profile_grpc_pb');
const gatewayPb = require('@chirpstack/chirpstack-api/api/gateway_pb');
const gatewayGrpc = require('@chirpstack/chirpstack-api/api/gateway_grpc_pb');
const internalPb = require('@chirpstack/chirpstack-api/api/internal_pb');
const internalGrpc = require('@chirpstack/chirpstack-api/api/internal_grpc_pb');
const commonPb = require('@chirpstack/chirpstack-api/common/common_pb');

const SIM = process.env.KESTOR_SIM;
const TENANT = '52f14cd4-c6f1-4fbd-8f87-4025e1d49242';
const APP = '17c82e96-be03-4f38-aef3-f83d48582d97';
const PROFILE = 'f293e453-6d9c-4a22-8c4d-99b2dbe4e94f';
const KEY = 'wire-proof-admin-key';
const PASSWORD = 'wire-Pw-7d1e';
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

let sim;
let host;
let devices;
let profiles;
let gateways;
let internal;

function metadata(token = KEY) {
  const md = new grpc.Metadata();
  if (token !== null) md.set('authorization', `Bearer ${token}`);
  return md;
}

// One unary call as a promise; rejects with the gRPC error (code, details).
function call(client, method, request, md = metadata()) {
  return new Promise((resolve, reject) => {
    client[method](request, md, { deadline: Date.now() + 10000 }, (err, reply) => (err ? reject(err) : resolve(reply)));
  });
}

async function refused(promise, code, details) {
  await assert.rejects(promise, (err) => {
    assert.equal(err.code, code, `code of ${err.message}`);
    if (details !== undefined) assert.equal(err.details, details);
    return true;
  });
}

async function simGet(path) {
  const res = await fetch(`http://${host}:8000/sim/${path}`);
  assert.equal(res.status, 200);
  return res.json();
}

before(async () => {
  assert.ok(SIM, 'KESTOR_SIM names the simulator');
  host = await freeLoopbackHost([8000, 8080]);
  sim = startProcess(SIM, [
    '--version', '4', '--listen', `${host}:8080`, '--api-key', KEY, '--user', `admin:${PASSWORD}`,
    '--tenant-id', TENANT, '--application-id', APP, '--profile', `temp-sensor-otaa=${PROFILE}`,
  ]);
  await waitFor(() => sim.output.includes('chirpstack-sim ready'), 10000, () => sim.output);
  await waitFor(async () => (await canConnect(host, 8080)) && canConnect(host, 8000), 10000, 'simulator ports');
  const address = `${host}:8080`;
  const insecure = grpc.credentials.createInsecure();
  devices = new deviceGrpc.DeviceServiceClient(address, insecure);
  profiles = new profileGrpc.DeviceProfileServiceClient(address, insecure);
  gateways = new gatewayGrpc.GatewayServiceClient(address, insecure);
  internal = new internalGrpc.InternalServiceClient(address, insecure);
});

after(async () => {
  for (const c of [devices, profiles, gateways, internal]) c?.close();
  if (sim) await sim.stop();
});

test('login gives a token that the other services take; wrong or missing credentials are refused', async () => {
  const login = new internalPb.LoginRequest();
  login.setEmail('admin');
  login.setPassword('not-it');
  await refused(call(internal, 'login', login, metadata(null)), grpc.status.UNAUTHENTICATED,
    'Invalid username or password');
  login.setPassword(PASSWORD);
  const reply = await call(internal, 'login', login, metadata(null));
  const jwt = reply.getJwt();
  assert.match(jwt, /^[\w-]+\.[\w-]+\.[\w-]+$/);

  const list = new profilePb.ListDeviceProfilesRequest();
  list.setTenantId(TENANT);
  list.setLimit(10);
  const listed = await call(profiles, 'list', list, metadata(jwt));
  assert.equal(listed.getTotalCount(), 1);
  assert.deepEqual(listed.getResultList().map((p) => [p.getId(), p.getName()]), [[PROFILE, 'temp-sensor-otaa']]);
  list.setLimit(0);
  assert.equal((await call(profiles, 'list', list, metadata(jwt))).getResultList().length, 0);

  await refused(call(profiles, 'list', list, metadata(null)), grpc.status.UNAUTHENTICATED, 'no authorization provided');
  const bare = new grpc.Metadata();
  bare.set('authorization', KEY);
  await refused(call(profiles, 'list', list, bare), grpc.status.UNAUTHENTICATED,
    "authorization metadata must be in format 'Bearer <TOKEN>");
});

test('a device is created, read back and updated field by field; a duplicate is INTERNAL', async () => {
  const device = new devicePb.Device();
  device.setDevEui('70b3d57ed0004a01');
  device.setName('wire-device');
  device.setDescription('made by the wire proof');
  device.setApplicationId(APP);
  device.setDeviceProfileId(PROFILE);
  device.setSkipFcntCheck(true);
  device.setIsDisabled(true);
  device.getTagsMap().set('site', 'north');
  device.getVariablesMap().set('interval', '60');
  device.setJoinEui('0102030405060708');
  const create = new devicePb.CreateDeviceRequest();
  create.setDevice(device);
  await call(devices, 'create', create);

  const get = new devicePb.GetDeviceRequest();
  get.setDevEui('70b3d57ed0004a01');
  const got = (await call(devices, 'get', get)).getDevice();
  assert.deepEqual(got.toObject(), device.toObject());
  const stored = (await simGet('devices'))['70b3d57ed0004a01'];
  assert.deepEqual(stored, {
    devEui: '70b3d57ed0004a01', name: 'wire-device', description: 'made by the wire proof', applicationId: APP,
    deviceProfileId: PROFILE, skipFcntCheck: true, isDisabled: true, variables: { interval: '60' },
    tags: { site: 'north' }, joinEui: '0102030405060708',
  });

  await refused(call(devices, 'create', create), grpc.status.INTERNAL,
    'duplicate key value violates unique constraint "device_pkey"');

  device.setName('wire-device-renamed');
  device.getTagsMap().set('site', 'south');
  const update = new devicePb.UpdateDeviceRequest();
  update.setDevice(device);
  await call(devices, 'update', update);
  assert.deepEqual((await call(devices, 'get', get)).getDevice().toObject(), device.toObject());

  get.setDevEui('70b3d57ed0004aff');
  await refused(call(devices, 'get', get), grpc.status.NOT_FOUND, 'Object does not exist (id: 70b3d57ed0004aff)');
});

test('keys are created, read back and updated; a second creation is INTERNAL', async () => {
  const keys = new devicePb.DeviceKeys();
  keys.setDevEui('70b3d57ed0004a01');
  keys.setNwkKey('2b7e151628aed2a6abf7158809cf4f3c');
  keys.setAppKey('000102030405060708090a0b0c0d0e0f');
  keys.setGenAppKey('f0e1d2c3b4a5968778695a4b3c2d1e0f');
  const create = new devicePb.CreateDeviceKeysRequest();
  create.setDeviceKeys(keys);
  await call(devices, 'createKeys', create);
  const get = new devicePb.GetDeviceKeysRequest();
  get.setDevEui('70b3d57ed0004a01');
  assert.deepEqual((await call(devices, 'getKeys', get)).getDeviceKeys().toObject(), keys.toObject());
  assert.deepEqual((await simGet('keys'))['70b3d57ed0004a01'], {
    devEui: '70b3d57ed0004a01', nwkKey: '2b7e151628aed2a6abf7158809cf4f3c',
    appKey: '000102030405060708090a0b0c0d0e0f', genAppKey: 'f0e1d2c3b4a5968778695a4b3c2d1e0f',
  });
  await refused(call(devices, 'createKeys', create), grpc.status.INTERNAL,
    'duplicate key value violates unique constraint "device_keys_pkey"');

  keys.setNwkKey('ffeeddccbbaa99887766554433221100');
  const update = new devicePb.UpdateDeviceKeysRequest();
  update.setDeviceKeys(keys);
  await call(devices, 'updateKeys', update);
  assert.equal((await call(devices, 'getKeys', get)).getDeviceKeys().getNwkKey(), 'ffeeddccbbaa99887766554433221100');
});

test('an enqueued item comes back with its id, port, payload and flag; port 0 is refused', async () => {
  const item = new devicePb.DeviceQueueItem();
  item.setDevEui('70b3d57ed0004a01');
  item.setConfirmed(true);
  item.setFPort(10);
  item.setData(new Uint8Array([1, 2, 3]));
  const enqueue = new devicePb.EnqueueDeviceQueueItemRequest();
  enqueue.setQueueItem(item);
  const id = (await call(devices, 'enqueue', enqueue)).getId();
  assert.match(id, UUID);

  const get = new devicePb.GetDeviceQueueItemsRequest();
  get.setDevEui('70b3d57ed0004a01');
  const queue = await call(devices, 'getQueue', get);
  assert.equal(queue.getTotalCount(), 1);
  const back = queue.getResultList()[0];
  assert.equal(back.getId(), id);
  assert.equal(back.getDevEui(), '70b3d57ed0004a01');
  assert.equal(back.getConfirmed(), true);
  assert.equal(back.getFPort(), 10);
  assert.deepEqual([...back.getData_asU8()], [1, 2, 3]);
  const simQueue = (await simGet('queue'))['70b3d57ed0004a01'];
  assert.deepEqual(simQueue.map((q) => [q.id, q.fPort, q.confirmed, q.data]), [[id, 10, true, 'AQID']]);

  item.setFPort(0);
  await refused(call(devices, 'enqueue', enqueue), grpc.status.INVALID_ARGUMENT,
    'Validation error: FPort must be between 1 - 255');
});

test('an activation is absent (OK), then set and read back member for member', async () => {
  const get = new devicePb.GetDeviceActivationRequest();
  get.setDevEui('70b3d57ed0004a01');
  const none = await call(devices, 'getActivation', get);
  assert.equal(none.hasDeviceActivation(), false);

  const activation = new devicePb.DeviceActivation();
  activation.setDevEui('70b3d57ed0004a01');
  activation.setDevAddr('26011bda');
  activation.setAppSKey('0f0e0d0c0b0a09080706050403020100');
  activation.setNwkSEncKey('11112222333344445555666677778888');
  activation.setSNwkSIntKey('9999aaaabbbbccccddddeeeeffff0000');
  activation.setFNwkSIntKey('0123456789abcdef0123456789abcdef');
  activation.setFCntUp(42);
  activation.setNFCntDown(7);
  activation.setAFCntDown(3);
  const activate = new devicePb.ActivateDeviceRequest();
  activate.setDeviceActivation(activation);
  await call(devices, 'activate', activate);

  const got = await call(devices, 'getActivation', get);
  assert.equal(got.hasDeviceActivation(), true);
  assert.deepEqual(got.getDeviceActivation().toObject(), activation.toObject());
  const session = (await simGet('activations'))['70b3d57ed0004a01'];
  assert.equal(session.devAddr, '26011bda');
  assert.equal(session.appSKey, '0f0e0d0c0b0a09080706050403020100');
  assert.equal(session.nwkSEncKey, '11112222333344445555666677778888');
  assert.equal(session.sNwkSIntKey, '9999aaaabbbbccccddddeeeeffff0000');
  assert.equal(session.fNwkSIntKey, '0123456789abcdef0123456789abcdef');
  assert.deepEqual([session.fCntUp, session.nFCntDown, session.aFCntDown], [42, 7, 3]);
});

test('a gateway is created and read back field by field; a duplicate and priority 0 are refused', async () => {
  const location = new commonPb.Location();
  location.setLatitude(48.1375);
  location.setLongitude(11.5755);
  location.setAltitude(520);
  const gateway = new gatewayPb.Gateway();
  gateway.setGatewayId('b827ebfffe6c3a11');
  gateway.setName('gw-rooftop');
  gateway.setDescription('roof');
  gateway.setLocation(location);
  gateway.setTenantId(TENANT);
  gateway.getTagsMap().set('floor', 'top');
  gateway.setStatsInterval(30);
  gateway.setDownlinkPriority(10);
  const create = new gatewayPb.CreateGatewayRequest();
  create.setGateway(gateway);
  await call(gateways, 'create', create);

  const get = new gatewayPb.GetGatewayRequest();
  get.setGatewayId('b827ebfffe6c3a11');
  assert.deepEqual((await call(gateways, 'get', get)).getGateway().toObject(), gateway.toObject());
  const stored = (await simGet('gateways'))['b827ebfffe6c3a11'];
  assert.equal(stored.tenantId, TENANT);
  assert.equal(stored.statsInterval, 30);
  assert.equal(stored.downlinkPriority, 10);
  assert.deepEqual(stored.location, { latitude: 48.1375, longitude: 11.5755, altitude: 520 });

  await refused(call(gateways, 'create', create), grpc.status.INTERNAL,
    'duplicate key value violates unique constraint "gateway_pkey"');
  gateway.setGatewayId('b827ebfffe6c3a12');
  gateway.setDownlinkPriority(0);
  await refused(call(gateways, 'create', create), grpc.status.INVALID_ARGUMENT,
    'Validation error: downlink_priority must be > 0');
});
