// The fake cloud and the test camera are shared by every file; each file
// starts its own daemon on a fresh store.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expectValidRequests, startCameras, startCloud, stopAll } from './support/stack';

export default async function globalSetup() {
  // Outside CTest (no daemon given) only the tests that need no peer can run.
  if (!process.env.BRISOL_EXE) return;
  // One GStreamer plugin registry for the run: each hub has a cache folder
  // of its own, where GStreamer would otherwise scan every plugin again at
  // each start.
  const gstreamer = mkdtempSync(join(tmpdir(), 'brisol-ui-gst-'));
  process.env.GST_REGISTRY = join(gstreamer, 'registry.bin');
  let cloud;
  let cameras;
  try {
    cloud = await startCloud();
    // Only the first camera's size is read (640 x 360, beside the motion
    // frame's 320): the second sends the smaller picture, which costs its
    // encoder and every hub that pulls it less.
    cameras = await startCameras(['/one/main', '/two/main=320x240']);
  } catch (err) {
    await stopAll(cloud?.child);
    rmSync(gstreamer, { recursive: true, force: true });
    throw err;
  }
  process.env.BRISOL_TEST_CLOUD = JSON.stringify({ control: cloud.control, ca: cloud.ca, updates: cloud.updates, core: cloud.core });
  process.env.BRISOL_TEST_CAMERAS = JSON.stringify(cameras.urls);
  return async () => {
    try {
      await expectValidRequests(cloud);
    } finally {
      await stopAll(cameras.child, cloud.child);
      rmSync(gstreamer, { recursive: true, force: true });
    }
  };
}
