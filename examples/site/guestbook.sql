-- The example site's database: scripts/run-example makes run/guestbook.db
-- from this file when there is none (delete the file to start afresh).
-- Write-ahead logging lets readers and one writer work at the same time.
PRAGMA journal_mode=WAL;

CREATE TABLE IF NOT EXISTS guestbook (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name VARCHAR(80) NOT NULL,
  message VARCHAR(1000) NOT NULL,
  created TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

INSERT INTO guestbook (name, message, created)
  VALUES ('Kesto', 'Welcome! This book lives in an SQLite file beside the site.', '2026-01-01 12:00:00');
