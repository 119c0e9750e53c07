import { test, expect, hubForFile } from './support/fixtures';
import { sourceDir, testScene, stopAll } from './support/stack';
import { spawn, type ChildProcess } from 'node:child_process';
import { createInterface } from 'node:readline';
import { join } from 'node:path';

// A fake ONVIF camera in the camera network's namespace, answering
// WS-Discovery probes on its own address.
const camNetns = process.env.BRISOL_TEST_CAM_NETNS;
const camAddr = process.env.BRISOL_TEST_CAM_ADDR;

let camera: ChildProcess | undefined;

test.beforeAll(async () => {
  test.skip(!camNetns, 'no camera network namespace could be made here');
  camera = spawn('ip', ['netns', 'exec', camNetns!, '/usr/bin/python3', join(sourceDir(), 'tools/testcam/testcam.py'),
    '--onvif', `${camAddr}:80`, ...testScene, '--width', '640', '--height', '360'], { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise<void>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the ONVIF camera did not start within 30 s')), 30000);
    createInterface({ input: camera!.stdout! }).on('line', (l) => {
      if (l.startsWith('READY ')) {
        clearTimeout(timer);
        resolve();
      }
    });
    camera!.on('exit', (code) => reject(new Error(`the ONVIF camera exited with ${code}`)));
  });
});
test.afterAll(async () => {
  await stopAll(camera);
});
// A hub without cameras, named as the first use names it.
const f = hubForFile({
  cameras: false,
  session: true,
  needs: ['GET /cameras/account', 'GET /onvif/discover', 'POST /devices/onvif/add', 'POST /hubs'],
  before: async ({ api }) => {
    await api.call('POST', '/hubs', { name: 'Wizard hub' });
  },
});

test('the add wizard lists cameras as the network search finds them, and adds one', async ({ page }) => {
  await page.goto(`${f.hub.base}/cameras`);
  await page.getByRole('button', { name: 'Add camera' }).first().click();
  const search = page.waitForResponse((r) => r.url().endsWith('/api/v1/onvif/discover'));
  await page.getByRole('button', { name: /Search the network/ }).click();
  const found = page.getByTestId('discovered-camera');
  // Shown while the search still runs: the stream is read as it arrives.
  await expect(found.first()).toContainText(camAddr!, { timeout: 30_000 });
  await expect(page.getByText('Searching the network…')).toBeVisible();
  expect((await search).headers()['content-type']).toContain('application/json-seq');
  await expect(page.getByText(/^Found 1 camera\.$/)).toBeVisible({ timeout: 30_000 });
  // Its place as a place, not as the raw scope.
  await expect(found.first()).toContainText('test · ');
  await expect(found.first()).not.toContainText('country/');

  await found.first().getByRole('button', { name: 'Add' }).click();
  await page.locator('input[name=username]').fill('admin');
  await page.locator('input[name=password]').fill('wrong');
  const dialogAdd = page.getByRole('dialog').getByRole('button', { name: 'Add', exact: true });
  await dialogAdd.click();
  await expect(page.getByRole('alert')).toHaveText('The camera refused the user name or password.');
  await page.locator('input[name=password]').fill('secret');
  const added = page.waitForResponse((r) => r.url().endsWith('/api/v1/devices/onvif/add'));
  await dialogAdd.click();
  const answer = await added;
  expect(answer.status(), await answer.text()).toBe(201);
  await expect(page.getByRole('dialog')).toHaveCount(0);
  // The fake camera has two video sources: one hub channel each, named
  // after the camera and the profile it records.
  const rows = page.locator('section[data-section=hub]').getByTestId('camera-row');
  await expect(rows).toHaveCount(2, { timeout: 20_000 });
  await expect(rows.locator('.row-title')).toHaveText(['Test Camera - mainStream', 'Test Camera - secondCamera']);

  // Searching again marks it as added.
  await page.getByRole('button', { name: 'Add camera' }).first().click();
  await page.getByRole('button', { name: /Search the network/ }).click();
  await expect(found.first().getByTestId('already-added')).toBeVisible({ timeout: 30_000 });
  await expect(found.first().getByRole('button', { name: 'Add' })).toBeDisabled();
});

// After the camera added above: each of its channels has a page of its
// own, whose Streams tab lists (and so edits) that channel's streams alone.
test('the Streams tab of one channel of a two-channel camera holds that channel\'s streams', async ({ page }) => {
  const cams = (await f.api.call<any[]>('GET', '/cameras/account')).filter((c) => c.kind === 'hub');
  expect(cams).toHaveLength(2);
  const device = await f.api.call<any>('GET', `/devices/${cams[0].deviceId}`);
  const streamsOf = (channelId: string): string[] =>
    device.channels.find((ch: any) => ch.id === channelId).profiles.map((p: any) => p.url).sort();
  // The fake camera's first source has a main and a sub-stream, its second one stream.
  expect(cams.map((c) => streamsOf(c.channelId).length).sort()).toEqual([1, 2]);
  for (const cam of cams) {
    await page.goto(`${f.hub.base}/cameras/configure?channelId=${cam.channelId}`);
    await page.getByRole('tab', { name: 'Streams' }).click();
    const forms = page.getByTestId('profile');
    await expect(forms.first()).toBeVisible();
    const shown = await forms.evaluateAll((all) => all.map((form) => (form.querySelectorAll('input')[1] as HTMLInputElement).value));
    expect(shown.sort(), cam.name).toEqual(streamsOf(cam.channelId));
  }
});

// After the camera added above: moved in its Basic tab to a port where
// nothing answers, the save says that the hub goes on pulling its streams
// from where it did; moved back, the stored password stayed with the old
// address, so the camera refuses until the Login tab gives it again, and
// that save says "Saved.".
test('the Basic tab tells when a moved camera could not be asked at its new address', async ({ page }) => {
  const cams = (await f.api.call<any[]>('GET', '/cameras/account')).filter((c) => c.kind === 'hub');
  await page.goto(`${f.hub.base}/cameras/configure?channelId=${cams[0].channelId}`);
  const port = page.getByLabel('Port');
  await expect(port).toHaveValue('80');
  const save = async (to: string) => {
    await port.fill(to);
    const answer = page.waitForResponse((r) => r.url().includes('/api/v1/devices/') && r.request().method() === 'PUT');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    expect((await answer).status()).toBe(200);
  };

  await save('81');
  await expect(page.getByRole('status').filter({ hasText: /^Saved\. The camera did not answer at this address/ })).toBeVisible();
  expect((await f.api.call<any>('GET', `/devices/${cams[0].deviceId}`)).port).toBe(81);

  await save('80');
  await expect(page.getByRole('status').filter({ hasText: /^Saved\. The camera at this address refused the user name or password/ })).toBeVisible();
  expect((await f.api.call<any>('GET', `/devices/${cams[0].deviceId}`)).port).toBe(80);

  await page.getByRole('tab', { name: 'Login' }).click();
  await page.locator('input[name=password]').fill('secret');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await expect(page.getByText('Saved.', { exact: true })).toBeVisible();
});
