// Seeding a page test's journal through the program's own routes, from inside the opened page so
// that the session cookie and the same-origin rules apply as they do for the page itself; and, for
// what no route writes (snapshot rows, recording settings), straight into the journal file with
// the sqlite3 tool, which the program reads anew on every request.
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { copyFile, mkdir, readFile } from "node:fs/promises";
import { basename, join } from "node:path";

const run = promisify(execFile);

// POST /api/import with the CSV text under a source label; returns the answer's JSON.
export async function importCsv(page, text, source = "CScalp CSV") {
  return page.evaluate(async ({ text, source }) => {
    const response = await fetch("/api/import", {
      method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ text, source }),
    });
    const answer = await response.json();
    if (!response.ok) throw new Error(`import refused: ${JSON.stringify(answer)}`);
    return answer;
  }, { text, source });
}

// CSV text of round trips: each entry { symbol, side: "BUY"|"SELL", qty, entry, exit, at, exitAt }
// becomes an opening and a closing fill, each with the entry's `fee` (0 when not given). When any
// entry names a `venue` (an exchange board such as TQBR, which files the symbol under MOEX), the
// file gets a venue column.
export function roundTripsCsv(trips) {
  const withVenue = trips.some((trip) => trip.venue !== undefined);
  const lines = [withVenue ? "symbol,side,qty,price,time,fee,venue" : "symbol,side,qty,price,time,fee"];
  for (const trip of trips) {
    const closing = trip.side === "BUY" ? "SELL" : "BUY";
    const venue = withVenue ? `,${trip.venue ?? ""}` : "";
    const fee = trip.fee ?? 0;
    lines.push(`${trip.symbol},${trip.side},${trip.qty},${trip.entry},${trip.at},${fee}${venue}`);
    lines.push(`${trip.symbol},${closing},${trip.qty},${trip.exit},${trip.exitAt},${fee}${venue}`);
  }
  return lines.join("\n") + "\n";
}

// The journal's trades as the page gets them (GET /api/state of all time).
export async function stateTrades(page) {
  return page.evaluate(async () => {
    const response = await fetch("/api/state?period=all");
    return (await response.json()).trades;
  });
}

// PUT /api/reviews/<id> with the given review values, as the page's own form would send them.
export async function putReview(page, tradeId, review) {
  return page.evaluate(async ({ tradeId, review }) => {
    const response = await fetch("/api/reviews/" + encodeURIComponent(tradeId), {
      method: "PUT", headers: { "Content-Type": "application/json" }, body: JSON.stringify(review),
    });
    const answer = await response.json();
    if (!response.ok) throw new Error(`review refused: ${JSON.stringify(answer)}`);
    return answer;
  }, { tradeId, review });
}

// POST /api/videos with a file's bytes (a path or a buffer) and the video's start on the journal's
// clock (local ISO time); the upload relinks every trade. Sent with the page's cookies, like the
// other routes; returns the new video's id.
export async function uploadVideo(page, video, startedAt, filename) {
  const bytes = typeof video === "string" ? await readFile(video) : Buffer.from(video);
  const name = filename ?? (typeof video === "string" ? basename(video) : "video.mp4");
  const response = await page.request.post(new URL("/api/videos", page.url()).href, {
    headers: { "X-Filename": encodeURIComponent(name), "X-Started-At": startedAt,
      "Content-Type": "application/octet-stream" },
    data: bytes,
  });
  const answer = await response.json();
  if (response.status() !== 201) throw new Error(`upload refused (${response.status()}): ${JSON.stringify(answer)}`);
  return answer.id;
}

// A test-pattern video made by ffmpeg in `folder`: `seconds` long, 160×90 at 1 frame per second,
// H.264 in yuv420p with the index at the front, as the program's own recordings are played.
export async function makeTestVideo(folder, { seconds = 120, name = "pattern.mp4" } = {}) {
  const path = join(folder, name);
  await run("ffmpeg", ["-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=160x90:rate=1",
    "-t", String(seconds), "-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart", "-y", path]);
  return path;
}

// A text as an SQL literal.
function sqlText(value) {
  return value === null || value === undefined ? "NULL" : `'${String(value).replaceAll("'", "''")}'`;
}

// Runs SQL on the program's journal with the sqlite3 tool, waiting out a lock the program holds.
export async function journalSql(program, sql) {
  const { stdout } = await run("sqlite3", ["-cmd", ".timeout 5000", join(program.dataDir, "kavrel.sqlite3"), sql]);
  return stdout;
}

// The recording settings of a video: how long after an exit its follow-up snapshot was taken and
// its monitor layout (a list of { id, name, x, y, width, height }, or null for an old recording).
export async function setVideoSettings(program, videoId, { contextAfterSec = 60, monitorLayout = null } = {}) {
  const layout = monitorLayout === null ? null : JSON.stringify(monitorLayout);
  await journalSql(program, "INSERT OR REPLACE INTO video_settings (video_id, context_after_sec, monitor_layout_json) " +
    `VALUES (${sqlText(videoId)}, ${Number(contextAfterSec)}, ${sqlText(layout)});`);
}

// Snapshot images of a trade: one row per { kind, offset } and a small JPEG for each in the
// snapshots folder, so that the page's images load. Returns the rows' ids in the given order.
export async function addSnapshots(program, tradeId, snapshots) {
  const folder = join(program.dataDir, "snapshots");
  await mkdir(folder, { recursive: true });
  const frame = join(program.root, "snapshot-frame.jpg");
  await run("ffmpeg", ["-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=160x90:rate=1",
    "-frames:v", "1", "-y", frame]);
  const ids = [];
  const statements = [];
  for (const [index, { kind, offset }] of snapshots.entries()) {
    const id = `${tradeId.slice(0, 24)}${String(index).padStart(8, "0")}`;
    const storedName = `${tradeId}-${kind}.jpg`;
    await copyFile(frame, join(folder, storedName));
    statements.push("INSERT OR REPLACE INTO trade_artifacts (id, trade_id, kind, offset_sec, stored_name, created_at) " +
      `VALUES (${sqlText(id)}, ${sqlText(tradeId)}, ${sqlText(kind)}, ${Number(offset)}, ${sqlText(storedName)}, '2024-03-05T12:00:00');`);
    ids.push(id);
  }
  await journalSql(program, statements.join("\n"));
  return ids;
}

// What went wrong in the page as far as the journal view is concerned: uncaught exceptions, console
// errors, and failed loads, each failed load named by its method-less path. Failed loads of the
// requests of other views (account, update check, recording poll) are left to those views' tests.
const otherViews = /^\/api\/(account|update|recording|support|model)\b/;
export function journalProblems(page) {
  const found = [];
  page.on("pageerror", (error) => found.push(String(error)));
  page.on("console", (message) => {
    if (message.type() !== "error") return;
    const { url } = message.location();
    if (!message.text().startsWith("Failed to load resource") || !url) {
      found.push(message.text());
      return;
    }
    const path = new URL(url).pathname;
    if (!otherViews.test(path)) found.push(`${message.text()}: ${path}`);
  });
  return found;
}
