-- The shared database of every kesto instance (see README.md, "Running
-- several instances"): the guest book of the example site, for PostgreSQL.
-- Run once on the database host as the PostgreSQL superuser:
--   psql -v password="'change-me'" -f schema.sql
-- It makes the login role kesto and the database kesto that role owns.
CREATE ROLE kesto LOGIN PASSWORD :password;
CREATE DATABASE kesto OWNER kesto ENCODING 'UTF8' TEMPLATE template0;
\connect kesto
SET ROLE kesto;

-- One row per signature; every instance writes through its own pool, the
-- database gives each row its id.
CREATE TABLE guestbook (
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  name VARCHAR(80) NOT NULL,
  message VARCHAR(1000) NOT NULL,
  created TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

INSERT INTO guestbook (name, message, created)
  VALUES ('Kesto', 'Welcome! This book is shared by every instance of the site.', '2026-01-01 12:00:00');
