// Small page actions shared by the preset and project tests.

// Drags a row's content 150 px to the left with the mouse.
export async function swipeLeft(page, locator) {
  await locator.scrollIntoViewIfNeeded();
  const box = await locator.boundingBox();
  const y = box.y + box.height / 2;
  await page.mouse.move(box.x + box.width / 2, y);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2 - 150, y, { steps: 8 });
  await page.mouse.up();
}

// Every logged message text, newest first, one per line.
export function logText(page) {
  return page.evaluate(() => QVTest.MSG.log.map((m) => m.text).join('\n'));
}
