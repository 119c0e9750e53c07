// Two writers of one camera, the page and the command line, in either
// order: each keeps the other's change. A page that has not heard of the
// other save yet is told, keeps its own change on top of the new values and
// saves it again; one told by the hub's notice shows the new values at
// once. And one Save of the Basic tab stores all its values or none.
import { execFileSync } from 'node:child_process';
import { test, expect, hubForFile, openWithSocket } from './support/fixtures';
import { env, startOnvifCamera, stopAll } from './support/stack';

const f = hubForFile({
  session: true,
  needs: ['GET /cameras/account', 'GET /devices/{id}', 'PUT /devices/{id}', 'GET /hub-channels/{id}', 'PUT /hub-channels/{id}',
    'POST /devices/onvif/add', 'GET /config/hub-channels/{hubChannelId}', 'PUT /config/hub-channels/{hubChannelId}',
    'GET /config/event-recording', 'PUT /config/event-recording'],
});

// `brisol` against this file's hub, as its user runs it.
function brisol(...args: string[]): string {
  return execFileSync(env('BRISOL_EXE'), args, {
    env: { ...process.env, HOME: f.hub.dir, BRISOL_DATA_DIR: f.hub.dataDir, BRISOL_DAEMON_DIR: f.hub.dataDir, BRISOL_TOKEN: f.api.token },
    encoding: 'utf8',
    timeout: 60_000,
  });
}

const run = () => Math.random().toString(36).slice(2, 7);

test('the page and the command line each keep the other one’s change, whichever saves first', async ({ page }) => {
  // This hub's own cameras (the account's other hubs list theirs too).
  const cams = (await f.api.call<any[]>('GET', '/cameras/account')).filter((c) => c.kind === 'hub' && c.hubChannelId);
  type Order = { what: string; pageFirst: boolean; told: boolean };
  const orders: Order[] = [
    { what: 'the page saves, then the command line renames', pageFirst: true, told: false },
    { what: 'the command line renames, the page has not heard of it', pageFirst: false, told: false },
    { what: 'the command line renames, the hub tells the page', pageFirst: false, told: true },
  ];
  for (const [i, order] of orders.entries()) {
    await test.step(order.what, async () => {
      const cam = cams[i % cams.length];
      const stored = () => f.api.call('GET', `/hub-channels/${cam.hubChannelId}`);
      // Notifications off to start with, whatever an earlier row left.
      await f.api.call('PUT', `/hub-channels/${cam.hubChannelId}`, { ...(await stored()), isMotionDetectionNotificationEnabled: false });
      const renamed = `Renamed ${run()}`;
      // The page hears of the other save only when the test says so.
      const socket = await openWithSocket(page, `${f.hub.base}/cameras/configure?channelId=${cam.channelId}`);
      await expect(page.locator('input[name=name]')).not.toHaveValue('');
      await page.getByRole('tab', { name: 'Recording' }).click();
      const notify = page.getByRole('switch', { name: 'Notify on motion' });
      const save = page.getByRole('button', { name: 'Save', exact: true });

      if (order.pageFirst) {
        await notify.check({ force: true });
        await save.click();
        await expect(page.getByText('Saved.')).toBeVisible();
        brisol('cameras', 'update', cam.deviceId, '--name', renamed);
      } else {
        brisol('cameras', 'update', cam.deviceId, '--name', renamed);
        if (order.told) {
          (await socket()).send(JSON.stringify({ action: 'sync' }));
          await expect(page.locator('.page-header h1')).toHaveText(renamed);
        }
        await notify.check({ force: true });
        await save.click();
        if (!order.told) {
          // Refused, nothing written: the page says what changed, shows the
          // new name and keeps the switch as the user set it.
          await expect(page.locator('.notice')).toContainText('saved elsewhere while you edited it (Camera name)');
          await expect(page.locator('.page-header h1')).toHaveText(renamed);
          expect((await stored()).isMotionDetectionNotificationEnabled).toBe(false);
          await expect(notify).toBeChecked();
          await save.click();
        }
        await expect(page.getByText('Saved.')).toBeVisible();
      }
      const after = await stored();
      expect([after.name, after.isMotionDetectionNotificationEnabled]).toEqual([renamed, true]);
    });
  }
});

test('one Save of the Basic tab with a good and a bad value stores neither', async ({ page }) => {
  const onvif = await startOnvifCamera('cam-Pa55');
  try {
    const name = `Gate ${run()}`;
    const id: string = await f.api.call('POST', '/devices/onvif/add', {
      name, hostname: '127.0.0.1', port: String(onvif.onvifPort), username: 'admin', password: 'cam-Pa55',
    });
    const device = () => f.api.call('GET', `/devices/${id}`);
    const camera = async () => (await f.api.call<any[]>('GET', '/cameras/account')).find((c) => c.deviceId === id);
    const before = await device();
    const cam = await camera();
    // The page hears no notice of the hub: what it knows after a refused
    // Save is what the Save itself told it.
    await openWithSocket(page, `${f.hub.base}/cameras/configure?channelId=${cam.channelId}`);
    await expect(page.locator('input[name=host]')).toHaveValue('127.0.0.1');
    const cases: { what: string; name: string; host: string; refused: string; said: RegExp }[] = [
      { what: 'a new name and a host the hub refuses', name: `${name} 2`, host: '10.99.3.3/onvif', refused: 'host', said: /is an address, not a host/ },
      { what: 'a name past its bound and a new host', name: 'n'.repeat(65), host: '127.0.0.2', refused: 'name', said: /at most 64 characters/ },
    ];
    for (const c of cases) {
      await test.step(c.what, async () => {
        await page.locator('input[name=name]').fill(c.name);
        await page.locator('input[name=host]').fill(c.host);
        await page.getByRole('button', { name: 'Save', exact: true }).click();
        await expect(page.locator(`label.field:has(input[name=${c.refused}]) .field-error`)).toHaveText(c.said);
        await expect(page.getByText('Saved.')).toHaveCount(0);
        const after = await device();
        expect([after.name, after.host, after.port, after.url]).toEqual([before.name, before.host, before.port, before.url]);
        expect((await camera()).name).toBe(cam.name);
      });
    }
    await test.step('the values put right, the next Save stores them', async () => {
      const renamed = `${name} 3`;
      await page.locator('input[name=name]').fill(renamed);
      await page.locator('input[name=host]').fill('127.0.0.2');
      await page.getByRole('button', { name: 'Save', exact: true }).click();
      await expect.poll(async () => [(await device()).host, (await camera()).name]).toEqual(['127.0.0.2', renamed]);
      await expect(page.locator('.notice')).not.toContainText('saved elsewhere');
    });
  } finally {
    await stopAll(onvif.child);
  }
});

test('one Save of a new name and address that another writer crossed stores none of it, then both', async ({ page }) => {
  const onvif = await startOnvifCamera('cam-Pa55');
  try {
    const name = `Yard ${run()}`;
    const id: string = await f.api.call('POST', '/devices/onvif/add', {
      name, hostname: '127.0.0.1', port: String(onvif.onvifPort), username: 'admin', password: 'cam-Pa55',
    });
    const device = () => f.api.call('GET', `/devices/${id}`);
    const cam = (await f.api.call<any[]>('GET', '/cameras/account')).find((c) => c.deviceId === id);
    const camera = async () => (await f.api.call<any[]>('GET', '/cameras/account')).find((c) => c.channelId === cam.channelId);
    // Each row: what the other writer changes while the page has not heard
    // of it, and what the page then says changed.
    const rows: { what: string; cross: () => Promise<unknown>; said: RegExp }[] = [
      {
        what: 'the camera renamed elsewhere',
        cross: async () => f.api.call('PUT', `/hub-channels/${cam.hubChannelId}`, { ...(await f.api.call('GET', `/hub-channels/${cam.hubChannelId}`)), name: `${name} elsewhere` }),
        said: /Camera name/,
      },
      { what: 'the camera’s record saved elsewhere', cross: async () => f.api.call('PUT', `/devices/${id}`, await device()), said: /saved elsewhere/ },
    ];
    for (const [i, row] of rows.entries()) {
      await test.step(row.what, async () => {
        await openWithSocket(page, `${f.hub.base}/cameras/configure?channelId=${cam.channelId}`);
        await expect(page.locator('input[name=host]')).toHaveValue('127.0.0.1');
        const before = await device();
        await row.cross();
        const crossed = { device: await device(), name: (await camera()).name };
        const typed = `Yard ${run()} ${i}`;
        await page.locator('input[name=name]').fill(typed);
        await page.locator('input[name=host]').fill('127.0.0.2');
        await page.getByRole('button', { name: 'Save', exact: true }).click();
        await expect(page.locator('.notice')).toContainText(row.said);
        // Nothing of the Save is stored: the address and the name are as
        // the other writer left them.
        const after = await device();
        expect([after.host, after.port, after.url]).toEqual([before.host, before.port, before.url]);
        expect([after.host, after.revision]).toEqual([crossed.device.host, crossed.device.revision]);
        expect((await camera()).name).toBe(crossed.name);
        // The page keeps what the user typed; saved again, both are stored.
        await expect(page.locator('input[name=name]')).toHaveValue(typed);
        await expect(page.locator('input[name=host]')).toHaveValue('127.0.0.2');
        await page.getByRole('button', { name: 'Save', exact: true }).click();
        await expect.poll(async () => [(await device()).host, (await camera()).name]).toEqual(['127.0.0.2', typed]);
        // Back where the camera answers, for the next row.
        await f.api.call('PUT', `/devices/${id}`, { ...(await device()), host: '127.0.0.1' });
      });
    }
  } finally {
    await stopAll(onvif.child);
  }
});

test('a settings form saved after another writer changed other values of it keeps theirs', async ({ page }) => {
  const cam = (await f.api.call<any[]>('GET', '/cameras/account')).find((c) => c.kind === 'hub' && c.hubChannelId);
  const motion = () => f.api.call('GET', `/config/hub-channels/${cam.hubChannelId}`);
  const events = () => f.api.call('GET', '/config/event-recording');
  // Each row: a form, a value another writer changes while it is open,
  // and the value the user then changes in it.
  const rows: { what: string; open: () => Promise<void>; cross: () => Promise<unknown>; type: () => Promise<void>;
    save: () => Promise<unknown>; stored: () => Promise<unknown[]>; want: unknown[] }[] = [
    {
      what: 'a camera’s motion settings, the command line setting the threshold',
      open: async () => {
        await page.goto(`${f.hub.base}/cameras/configure?channelId=${cam.channelId}`);
        await page.getByRole('tab', { name: 'Debug' }).click();
        await expect(page.getByLabel('Frames per second')).toBeVisible();
      },
      cross: async () => brisol('motion', 'set', cam.hubChannelId, '--var-threshold', '17'),
      type: () => page.getByLabel('Frames per second').fill('3'),
      save: () => page.getByRole('button', { name: 'Save', exact: true }).click(),
      stored: async () => { const c = await motion(); return [c.motionDetection.varThreshold, c.frameCapture.frameRate]; },
      want: [17, 3],
    },
    {
      what: 'the hub’s event recording settings, another tab storing fewer segments',
      open: async () => {
        await page.goto(`${f.hub.base}/settings`);
        await page.getByRole('tab', { name: 'Debug' }).click();
        await expect(page.getByTestId('event-recording-settings').getByLabel('Before the event (s)')).toBeVisible();
      },
      cross: async () => f.api.call('PUT', '/config/event-recording', { ...(await events()), maxSegments: 4 }),
      type: () => page.getByTestId('event-recording-settings').getByLabel('Before the event (s)').fill('9'),
      save: () => page.getByTestId('event-recording-settings').getByRole('button', { name: 'Save' }).click(),
      stored: async () => { const e = await events(); return [e.maxSegments, e.preBufferDurationSeconds]; },
      want: [4, 9],
    },
  ];
  for (const row of rows) {
    await test.step(row.what, async () => {
      await row.open();
      await row.cross();
      await row.type();
      const saved = page.waitForResponse((r) => r.request().method() === 'PUT' && r.url().includes('/config/'));
      await row.save();
      expect((await saved).status()).toBe(200);
      expect(await row.stored()).toEqual(row.want);
    });
  }
});
