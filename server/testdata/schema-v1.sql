-- A database as a server of schema version 1 wrote it (the schema made by the server of
-- that time; the rows added for the upgrade test). sqlite3 .dump output.
PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;
CREATE TABLE settings(name TEXT PRIMARY KEY, value BLOB NOT NULL);
INSERT INTO settings VALUES('token.secret',X'1111111111111111111111111111111111111111111111111111111111111111');
CREATE TABLE users(
  id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL, created INTEGER NOT NULL);
INSERT INTO users VALUES(1,'alice',1700000000);
INSERT INTO users VALUES(2,'bob',1700000100);
CREATE TABLE credentials(
  uid TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id),
  key_handle BLOB UNIQUE NOT NULL, public_key BLOB NOT NULL, counter INTEGER NOT NULL,
  created INTEGER NOT NULL);
INSERT INTO credentials VALUES('uid-alice-phone',1,X'a1a1a1a1',X'0401010101010101010101010101010101010101010101010101010101010101010202020202020202020202020202020202020202020202020202020202020202',7,1700000000);
INSERT INTO credentials VALUES('uid-bob-phone',2,X'b1b1b1b1',X'0403030303030303030303030303030303030303030303030303030303030303030404040404040404040404040404040404040404040404040404040404040404',0,1700000100);
CREATE TABLE challenges(
  challenge TEXT PRIMARY KEY, purpose TEXT NOT NULL, uid TEXT NOT NULL, username TEXT,
  registration_code TEXT, session TEXT, expires INTEGER NOT NULL, used INTEGER NOT NULL DEFAULT 0);
INSERT INTO challenges VALUES('challenge-login-alice','login','uid-alice-phone','alice',NULL,NULL,4102444800,0);
INSERT INTO challenges VALUES('challenge-spent','login','uid-bob-phone','bob',NULL,NULL,4102444800,1);
INSERT INTO challenges VALUES('challenge-register-with-code','register','uid-new','alice','0123456789',NULL,4102444800,0);
INSERT INTO challenges VALUES('challenge-remote','remote','uid-alice-phone','alice',NULL,'session-pending',4102444800,0);
CREATE TABLE registration_codes(
  code TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id),
  expires INTEGER NOT NULL, used INTEGER NOT NULL DEFAULT 0, attempts INTEGER NOT NULL DEFAULT 0);
INSERT INTO registration_codes VALUES('0123456789',1,4102444800,0,2);
INSERT INTO registration_codes VALUES('9876543210',2,4102444800,1,1);
CREATE TABLE remote_sessions(
  id TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id), state TEXT NOT NULL,
  access_code TEXT, approved_uid TEXT, failures INTEGER NOT NULL DEFAULT 0, expires INTEGER NOT NULL);
INSERT INTO remote_sessions VALUES('session-pending',1,'pending',NULL,NULL,0,4102444800);
INSERT INTO remote_sessions VALUES('session-approved',1,'approved','123456','uid-alice-phone',2,4102444800);
INSERT INTO remote_sessions VALUES('session-closed',2,'closed','654321','uid-bob-phone',5,4102444800);
CREATE TABLE device_tokens(
  uid TEXT PRIMARY KEY REFERENCES credentials(uid), token TEXT NOT NULL, device_name TEXT,
  updated INTEGER NOT NULL);
INSERT INTO device_tokens VALUES('uid-alice-phone','push-token-alice','Alice''s phone',1700000300);
CREATE TABLE pushes(
  id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id), device_token TEXT,
  payload TEXT NOT NULL, created INTEGER NOT NULL);
INSERT INTO pushes VALUES(1,1,'["push-token-alice"]','{"session":"session-pending"}',1700000400);
INSERT INTO pushes VALUES(2,2,NULL,'{"session":"session-closed"}',1700000500);
CREATE TABLE push_tokens(
  token TEXT PRIMARY KEY, uid TEXT NOT NULL REFERENCES credentials(uid), created INTEGER NOT NULL);
INSERT INTO push_tokens VALUES('push-token-alice','uid-alice-phone',1700000200);
CREATE TABLE schema_version(version INTEGER NOT NULL);
INSERT INTO schema_version VALUES(1);
CREATE INDEX challenges_by_expiry ON challenges(expires);
COMMIT;
