--
-- PostgreSQL database dump
--


-- Dumped from database version 15.18 (Debian 15.18-0+deb12u1)
-- Dumped by pg_dump version 15.18 (Debian 15.18-0+deb12u1)

SET statement_timeout = 0;
SET lock_timeout = 0;
SET idle_in_transaction_session_timeout = 0;
SET client_encoding = 'UTF8';
SET standard_conforming_strings = on;
SELECT pg_catalog.set_config('search_path', '', false);
SET check_function_bodies = false;
SET xmloption = content;
SET client_min_messages = warning;
SET row_security = off;

SET default_tablespace = '';

SET default_table_access_method = heap;

--
-- Name: agg_board_causes; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.agg_board_causes (
    board_key text NOT NULL,
    code integer NOT NULL,
    reason text NOT NULL
);


--
-- Name: agg_boards; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.agg_boards (
    board_key text NOT NULL,
    first_run_id text NOT NULL,
    first_start_ms bigint NOT NULL,
    hour_ms bigint NOT NULL,
    station text NOT NULL,
    line text NOT NULL,
    plan_name text NOT NULL,
    model text NOT NULL,
    operator_id text NOT NULL,
    runs bigint NOT NULL,
    passed bigint NOT NULL,
    failed bigint NOT NULL,
    errors bigint NOT NULL,
    interrupted bigint NOT NULL,
    tested bigint NOT NULL,
    tested_first_run_id text,
    tested_first_start_ms bigint,
    first_pass boolean,
    last_run_id text,
    last_start_ms bigint,
    last_pass boolean
);


--
-- Name: agg_causes; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.agg_causes (
    hour_ms bigint NOT NULL,
    station text NOT NULL,
    line text NOT NULL,
    plan_name text NOT NULL,
    model text NOT NULL,
    code integer NOT NULL,
    reason text NOT NULL,
    name text,
    runs bigint NOT NULL,
    boards bigint NOT NULL
)
WITH (fillfactor='70');


--
-- Name: agg_durations; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.agg_durations (
    hour_ms bigint NOT NULL,
    station text NOT NULL,
    line text NOT NULL,
    plan_name text NOT NULL,
    model text NOT NULL,
    code integer NOT NULL,
    bucket integer NOT NULL,
    count bigint NOT NULL
)
WITH (fillfactor='70');


--
-- Name: agg_hours; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.agg_hours (
    hour_ms bigint NOT NULL,
    station text NOT NULL,
    line text NOT NULL,
    plan_name text NOT NULL,
    model text NOT NULL,
    operator_id text NOT NULL,
    runs bigint NOT NULL,
    passed bigint NOT NULL,
    failed bigint NOT NULL,
    errors bigint NOT NULL,
    interrupted bigint NOT NULL,
    golden_runs bigint NOT NULL,
    mismatch_runs bigint NOT NULL,
    board_runs bigint NOT NULL,
    board_passed bigint NOT NULL,
    board_failed bigint NOT NULL,
    board_errors bigint NOT NULL,
    board_interrupted bigint NOT NULL,
    boards bigint NOT NULL,
    first_pass bigint NOT NULL,
    final_passed bigint NOT NULL,
    retested bigint NOT NULL,
    failing_boards bigint NOT NULL
)
WITH (fillfactor='70');


--
-- Name: agg_reasons; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.agg_reasons (
    hour_ms bigint NOT NULL,
    station text NOT NULL,
    line text NOT NULL,
    plan_name text NOT NULL,
    model text NOT NULL,
    code integer NOT NULL,
    reason text NOT NULL,
    count bigint NOT NULL
)
WITH (fillfactor='70');


--
-- Name: agg_tests; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.agg_tests (
    hour_ms bigint NOT NULL,
    station text NOT NULL,
    line text NOT NULL,
    plan_name text NOT NULL,
    model text NOT NULL,
    code integer NOT NULL,
    name text,
    runs bigint NOT NULL,
    attempts bigint NOT NULL,
    retries bigint NOT NULL,
    failed bigint NOT NULL,
    failing_runs bigint NOT NULL,
    ran_runs bigint NOT NULL,
    ran_attempts bigint NOT NULL,
    ran_errors bigint NOT NULL,
    retested_runs bigint NOT NULL,
    board_ms bigint NOT NULL,
    operator_ms bigint NOT NULL
)
WITH (fillfactor='70');


--
-- Name: attempts; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.attempts (
    run_id text NOT NULL,
    "position" integer NOT NULL,
    attempt integer NOT NULL,
    code integer NOT NULL,
    name text,
    outcome text NOT NULL,
    value_list text,
    reason_code text,
    reason_text text,
    start_ms bigint,
    duration_ms bigint,
    detail text,
    account_state text,
    account text,
    account_not_kept bigint
);


--
-- Name: frames; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.frames (
    run_id text NOT NULL,
    seq integer NOT NULL,
    time_ms bigint NOT NULL,
    from_board integer NOT NULL,
    bytes bytea NOT NULL
);


--
-- Name: guard_events; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.guard_events (
    event_id text NOT NULL,
    station text NOT NULL,
    kind text NOT NULL,
    slot text,
    test_code integer,
    slot_failures integer,
    slot_boards integer,
    line_failures integer,
    line_boards integer,
    slots integer,
    score double precision,
    rule text,
    operator_id text,
    run_id text,
    detail text,
    time_ms bigint NOT NULL
);


--
-- Name: k5_schema; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.k5_schema (
    version integer NOT NULL
);


--
-- Name: line_events; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.line_events (
    event_id text NOT NULL,
    station text NOT NULL,
    kind text NOT NULL,
    operator_id text,
    slot text,
    label text,
    detail text,
    time_ms bigint NOT NULL
);


--
-- Name: runs; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.runs (
    run_id text NOT NULL,
    station text NOT NULL,
    operator_id text,
    slot text,
    address text,
    port integer,
    mac text,
    mac2 text,
    prod_no text,
    prod_date text,
    model text,
    dev_type text,
    server_version text,
    label text,
    board_key text,
    plan_name text,
    plan_sha256 text,
    planned_codes text,
    start_ms bigint NOT NULL,
    end_ms bigint,
    outcome text NOT NULL,
    reason_code text,
    reason_text text,
    frames_not_kept bigint,
    purpose text DEFAULT 'production'::text NOT NULL,
    counted_tx bigint
);


--
-- Name: station_status; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.station_status (
    station text NOT NULL,
    line text,
    version text,
    plans text,
    testing integer DEFAULT 0 NOT NULL,
    waiting integer DEFAULT 0 NOT NULL,
    held integer DEFAULT 0 NOT NULL,
    idle integer DEFAULT 0 NOT NULL,
    boards_hour bigint DEFAULT 0 NOT NULL,
    backlog bigint DEFAULT 0 NOT NULL,
    backlog_oldest_ms bigint,
    last_error text,
    last_error_ms bigint,
    suspicions text,
    station_ms bigint NOT NULL,
    seen_ms bigint NOT NULL
);


--
-- Name: stations; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.stations (
    name text NOT NULL,
    first_seen_ms bigint NOT NULL,
    last_seen_ms bigint NOT NULL
);


--
-- Data for Name: agg_board_causes; Type: TABLE DATA; Schema: public; Owner: -
--

INSERT INTO public.agg_board_causes VALUES ('K01028CA1', 1024, 'test.failed');


--
-- Data for Name: agg_boards; Type: TABLE DATA; Schema: public; Owner: -
--

INSERT INTO public.agg_boards VALUES ('K01018CA1', '0156219c-a816-4583-8d8d-1396fefc02bd', 1799110737506, 1799107200000, 'st1', '', 'command-line', 'K5-SIM 127.0.1.1:36001', 'op7', 1, 1, 0, 0, 0, 1, '0156219c-a816-4583-8d8d-1396fefc02bd', 1799110737506, true, '0156219c-a816-4583-8d8d-1396fefc02bd', 1799110737506, true);
INSERT INTO public.agg_boards VALUES ('K01028CA1', '0dc7b983-8336-4a37-9767-5023c1ae6c68', 1799110737506, 1799107200000, 'st1', '', 'command-line', 'K5-SIM 127.0.1.2:36001', 'op7', 1, 0, 1, 0, 0, 1, '0dc7b983-8336-4a37-9767-5023c1ae6c68', 1799110737506, false, '0dc7b983-8336-4a37-9767-5023c1ae6c68', 1799110737506, false);


--
-- Data for Name: agg_causes; Type: TABLE DATA; Schema: public; Owner: -
--

INSERT INTO public.agg_causes VALUES (1799107200000, 'st1', '', 'command-line', 'K5-SIM 127.0.1.2:36001', 1024, 'test.failed', '测试485', 1, 1);


--
-- Data for Name: agg_durations; Type: TABLE DATA; Schema: public; Owner: -
--

INSERT INTO public.agg_durations VALUES (1799107200000, 'st1', '', 'command-line', 'K5-SIM 127.0.1.1:36001', 513, 63, 1);
INSERT INTO public.agg_durations VALUES (1799107200000, 'st1', '', 'command-line', 'K5-SIM 127.0.1.1:36001', 1024, 81, 1);
INSERT INTO public.agg_durations VALUES (1799107200000, 'st1', '', 'command-line', 'K5-SIM 127.0.1.1:36001', 1536, 70, 1);
INSERT INTO public.agg_durations VALUES (1799107200000, 'st1', '', 'command-line', 'K5-SIM 127.0.1.2:36001', 513, 63, 1);
INSERT INTO public.agg_durations VALUES (1799107200000, 'st1', '', 'command-line', 'K5-SIM 127.0.1.2:36001', 1024, 91, 1);
INSERT INTO public.agg_durations VALUES (1799107200000, 'st1', '', 'command-line', 'K5-SIM 127.0.1.2:36001', 1536, 67, 1);


--
-- Data for Name: agg_hours; Type: TABLE DATA; Schema: public; Owner: -
--

INSERT INTO public.agg_hours VALUES (1799107200000, 'st1', '', 'command-line', 'K5-SIM 127.0.1.1:36001', 'op7', 1, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 1, 0, 0);
INSERT INTO public.agg_hours VALUES (1799107200000, 'st1', '', 'command-line', 'K5-SIM 127.0.1.2:36001', 'op7', 1, 0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 0, 0, 0, 1);


--
-- Data for Name: agg_reasons; Type: TABLE DATA; Schema: public; Owner: -
--

INSERT INTO public.agg_reasons VALUES (1799107200000, 'st1', '', 'command-line', 'K5-SIM 127.0.1.2:36001', 1024, 'test.failed', 1);


--
-- Data for Name: agg_tests; Type: TABLE DATA; Schema: public; Owner: -
--

INSERT INTO public.agg_tests VALUES (1799107200000, 'st1', '', 'command-line', 'K5-SIM 127.0.1.1:36001', 513, '测试报警量', 1, 1, 0, 0, 0, 1, 1, 0, 0, 127, 0);
INSERT INTO public.agg_tests VALUES (1799107200000, 'st1', '', 'command-line', 'K5-SIM 127.0.1.1:36001', 1024, '测试485', 1, 1, 0, 0, 0, 1, 1, 0, 0, 276, 0);
INSERT INTO public.agg_tests VALUES (1799107200000, 'st1', '', 'command-line', 'K5-SIM 127.0.1.1:36001', 1536, '测试RTC时钟', 1, 1, 0, 0, 0, 1, 1, 0, 0, 176, 0);
INSERT INTO public.agg_tests VALUES (1799107200000, 'st1', '', 'command-line', 'K5-SIM 127.0.1.2:36001', 513, '测试报警量', 1, 1, 0, 0, 0, 1, 1, 0, 0, 126, 0);
INSERT INTO public.agg_tests VALUES (1799107200000, 'st1', '', 'command-line', 'K5-SIM 127.0.1.2:36001', 1024, '测试485', 1, 1, 0, 1, 1, 1, 1, 0, 0, 443, 0);
INSERT INTO public.agg_tests VALUES (1799107200000, 'st1', '', 'command-line', 'K5-SIM 127.0.1.2:36001', 1536, '测试RTC时钟', 1, 1, 0, 0, 0, 1, 1, 0, 0, 152, 0);


--
-- Data for Name: attempts; Type: TABLE DATA; Schema: public; Owner: -
--

INSERT INTO public.attempts VALUES ('0156219c-a816-4583-8d8d-1396fefc02bd', 1, 1, 513, '测试报警量', 'pass', '["Pass"]', NULL, NULL, 1799110737506, 127, NULL, NULL, NULL, NULL);
INSERT INTO public.attempts VALUES ('0dc7b983-8336-4a37-9767-5023c1ae6c68', 1, 1, 513, '测试报警量', 'pass', '["Pass"]', NULL, NULL, 1799110737507, 126, NULL, NULL, NULL, NULL);
INSERT INTO public.attempts VALUES ('0156219c-a816-4583-8d8d-1396fefc02bd', 2, 1, 1024, '测试485', 'pass', '["Pass"]', NULL, NULL, 1799110737633, 276, NULL, NULL, NULL, NULL);
INSERT INTO public.attempts VALUES ('0156219c-a816-4583-8d8d-1396fefc02bd', 3, 1, 1536, '测试RTC时钟', 'pass', '["Pass"]', NULL, NULL, 1799110737909, 176, NULL, NULL, NULL, NULL);
INSERT INTO public.attempts VALUES ('0dc7b983-8336-4a37-9767-5023c1ae6c68', 2, 1, 1024, '测试485', 'fail', '["Fail"]', 'test.failed', 'the board reported Fail', 1799110737633, 443, '接收错误次数 : 5', 'read', '[" testcode:0x400 K5_TESTCODE_RS485  ","设备RS485打开成功.","RS485测试开始","RS485发送成功","select: timeout (wait 1s)","RS485发送成功","select: timeout (wait 1s)","RS485发送成功","select: timeout (wait 1s)","RS485发送成功","select: timeout (wait 1s)","RS485发送成功","select: timeout (wait 1s)","RS485测试完毕","测试总计:","发送错误次数 : 0","接收错误次数 : 5"]', NULL);
INSERT INTO public.attempts VALUES ('0dc7b983-8336-4a37-9767-5023c1ae6c68', 3, 1, 1536, '测试RTC时钟', 'pass', '["Pass"]', NULL, NULL, 1799110738101, 152, NULL, NULL, NULL, NULL);


--
-- Data for Name: frames; Type: TABLE DATA; Schema: public; Owner: -
--

INSERT INTO public.frames VALUES ('0156219c-a816-4583-8d8d-1396fefc02bd', 1, 1799110737506, 1, '\x3c3f786d6c2076657273696f6e3d22312e302220656e636f64696e673d2247424b223f3e0d0a3c546573744974656d3e0d0a3c54657374436f64653e3235353c2f54657374436f64653e0d0a3c526573756c744e756d3e313c2f526573756c744e756d3e0d0a3c54657374436f6e746578743e0ac7ebd1a1d4f1b2e2cad4cfee28c4acc8cfd6b53d30293a200a3c2f54657374436f6e746578743e0d0a3c2f546573744974656d3e0d0a');
INSERT INTO public.frames VALUES ('0156219c-a816-4583-8d8d-1396fefc02bd', 2, 1799110737506, 0, '\x3c3f786d6c2076657273696f6e3d22312e302220656e636f64696e673d2247424b223f3e0d0a3c546573744974656d3e0d0a3c54657374436f64653e33323531323c2f54657374436f64653e0d0a3c2f546573744974656d3e0d0a');
INSERT INTO public.frames VALUES ('0156219c-a816-4583-8d8d-1396fefc02bd', 3, 1799110737506, 1, '\x3c3f786d6c2076657273696f6e3d22312e302220656e636f64696e673d2247424b223f3e0d0a3c546573744974656d3e0d0a3c54657374436f64653e33323531323c2f54657374436f64653e0d0a3c546573744e616d653eb6c1c8a1b0e5bfa8d0c5cfa23c2f546573744e616d653e0d0a3c526573756c743e0d0a3c526573756c744974656d3e0d0a3c4e616d653e6d6163416464723c2f4e616d653e0d0a3c56616c75653e30323a30303a30313a30313a38633a61313c2f56616c75653e0d0a3c56616c75653e30363a30303a30313a30313a38633a61313c2f56616c75653e0d0a3c4465736372697074696f6e2f3e0d0a3c2f526573756c744974656d3e0d0a3c526573756c744974656d3e0d0a3c4e616d653e70726f644e6f3c2f4e616d653e0d0a3c56616c75653e4b30313031384341313c2f56616c75653e0d0a3c4465736372697074696f6e2f3e0d0a3c2f526573756c744974656d3e0d0a3c526573756c744974656d3e0d0a3c4e616d653e70726f64446174653c2f4e616d653e0d0a3c56616c75653e32303236303130313c2f56616c75653e0d0a3c4465736372697074696f6e2f3e0d0a3c2f526573756c744974656d3e0d0a3c526573756c744974656d3e0d0a3c4e616d653e6465764d6f64656c3c2f4e616d653e0d0a3c56616c75653e4b352d53494d203132372e302e312e313a33363030313c2f56616c75653e0d0a3c4465736372697074696f6e2f3e0d0a3c2f526573756c744974656d3e0d0a3c526573756c744974656d3e0d0a3c4e616d653e646576547970653c2f4e616d653e0d0a3c56616c75653e3078303c2f56616c75653e0d0a3c4465736372697074696f6e2f3e0d0a3c2f526573756c744974656d3e0d0a3c526573756c744974656d3e0d0a3c4e616d653e76657273696f6e3c2f4e616d653e0d0a3c56616c75653e312e303c2f56616c75653e0d0a3c4465736372697074696f6e2f3e0d0a3c2f526573756c744974656d3e0d0a3c2f526573756c743e0d0a3c2f546573744974656d3e0d0a');
INSERT INTO public.frames VALUES ('0156219c-a816-4583-8d8d-1396fefc02bd', 4, 1799110737506, 0, '\x3c3f786d6c2076657273696f6e3d22312e302220656e636f64696e673d2247424b223f3e0d0a3c546573744974656d3e0d0a3c54657374436f64653e3531333c2f54657374436f64653e0d0a3c2f546573744974656d3e0d0a');
INSERT INTO public.frames VALUES ('0156219c-a816-4583-8d8d-1396fefc02bd', 5, 1799110737631, 1, '\x3c3f786d6c2076657273696f6e3d22312e302220656e636f64696e673d2247424b223f3e0d0a3c546573744974656d3e0d0a3c54657374436f64653e3235353c2f54657374436f64653e0d0a3c526573756c744e756d3e313c2f526573756c744e756d3e0d0a3c54657374436f6e746578743e0ac7ebd1a1d4f1b2e2cad4cfee28c4acc8cfd6b53d30293a200a3c2f54657374436f6e746578743e0d0a3c2f546573744974656d3e0d0a');
INSERT INTO public.frames VALUES ('0156219c-a816-4583-8d8d-1396fefc02bd', 6, 1799110737633, 1, '\x3c3f786d6c2076657273696f6e3d22312e302220656e636f64696e673d2247424b223f3e0d0a3c546573744974656d3e0d0a3c54657374436f64653e3531333c2f54657374436f64653e0d0a3c546573744e616d653eb2e2cad4b1a8beafc1bf3c2f546573744e616d653e0d0a3c526573756c743e0d0a3c526573756c744974656d3e0d0a3c4e616d653eb2e2cad4bde1b9fb3c2f4e616d653e0d0a3c56616c75653e506173733c2f56616c75653e0d0a3c4465736372697074696f6e2f3e0d0a3c2f526573756c744974656d3e0d0a3c2f526573756c743e0d0a3c2f546573744974656d3e0d0a');
INSERT INTO public.frames VALUES ('0156219c-a816-4583-8d8d-1396fefc02bd', 7, 1799110737633, 0, '\x3c3f786d6c2076657273696f6e3d22312e302220656e636f64696e673d2247424b223f3e0d0a3c546573744974656d3e0d0a3c54657374436f64653e313032343c2f54657374436f64653e0d0a3c2f546573744974656d3e0d0a');
INSERT INTO public.frames VALUES ('0156219c-a816-4583-8d8d-1396fefc02bd', 8, 1799110737756, 1, '\x3c3f786d6c2076657273696f6e3d22312e302220656e636f64696e673d2247424b223f3e0d0a3c546573744974656d3e0d0a3c54657374436f64653e3235353c2f54657374436f64653e0d0a3c526573756c744e756d3e313c2f526573756c744e756d3e0d0a3c54657374436f6e746578743e0ac7ebd1a1d4f1b2e2cad4cfee28c4acc8cfd6b53d30293a200a3c2f54657374436f6e746578743e0d0a3c2f546573744974656d3e0d0a');
INSERT INTO public.frames VALUES ('0156219c-a816-4583-8d8d-1396fefc02bd', 9, 1799110737881, 1, '\x3c3f786d6c2076657273696f6e3d22312e302220656e636f64696e673d2247424b223f3e0d0a3c546573744974656d3e0d0a3c54657374436f64653e3235353c2f54657374436f64653e0d0a3c526573756c744e756d3e313c2f526573756c744e756d3e0d0a3c54657374436f6e746578743e0ac7ebd1a1d4f1b2e2cad4cfee28c4acc8cfd6b53d30293a200a3c2f54657374436f6e746578743e0d0a3c2f546573744974656d3e0d0a');
INSERT INTO public.frames VALUES ('0156219c-a816-4583-8d8d-1396fefc02bd', 10, 1799110737909, 1, '\x3c3f786d6c2076657273696f6e3d22312e302220656e636f64696e673d2247424b223f3e0d0a3c546573744974656d3e0d0a3c54657374436f64653e313032343c2f54657374436f64653e0d0a3c546573744e616d653eb2e2cad43438353c2f546573744e616d653e0d0a3c526573756c743e0d0a3c526573756c744974656d3e0d0a3c4e616d653eb2e2cad4bde1b9fb3c2f4e616d653e0d0a3c56616c75653e506173733c2f56616c75653e0d0a3c4465736372697074696f6e2f3e0d0a3c2f526573756c744974656d3e0d0a3c2f526573756c743e0d0a3c2f546573744974656d3e0d0a');
INSERT INTO public.frames VALUES ('0156219c-a816-4583-8d8d-1396fefc02bd', 11, 1799110737909, 0, '\x3c3f786d6c2076657273696f6e3d22312e302220656e636f64696e673d2247424b223f3e0d0a3c546573744974656d3e0d0a3c54657374436f64653e313533363c2f54657374436f64653e0d0a3c2f546573744974656d3e0d0a');
INSERT INTO public.frames VALUES ('0156219c-a816-4583-8d8d-1396fefc02bd', 12, 1799110738007, 1, '\x3c3f786d6c2076657273696f6e3d22312e302220656e636f64696e673d2247424b223f3e0d0a3c546573744974656d3e0d0a3c54657374436f64653e3235353c2f54657374436f64653e0d0a3c526573756c744e756d3e313c2f526573756c744e756d3e0d0a3c54657374436f6e746578743e0ac7ebd1a1d4f1b2e2cad4cfee28c4acc8cfd6b53d30293a200a3c2f54657374436f6e746578743e0d0a3c2f546573744974656d3e0d0a');
INSERT INTO public.frames VALUES ('0156219c-a816-4583-8d8d-1396fefc02bd', 13, 1799110738085, 1, '\x3c3f786d6c2076657273696f6e3d22312e302220656e636f64696e673d2247424b223f3e0d0a3c546573744974656d3e0d0a3c54657374436f64653e313533363c2f54657374436f64653e0d0a3c546573744e616d653eb2e2cad4525443cab1d6d33c2f546573744e616d653e0d0a3c526573756c743e0d0a3c526573756c744974656d3e0d0a3c4e616d653eb2e2cad4bde1b9fb3c2f4e616d653e0d0a3c56616c75653e506173733c2f56616c75653e0d0a3c4465736372697074696f6e2f3e0d0a3c2f526573756c744974656d3e0d0a3c2f526573756c743e0d0a3c2f546573744974656d3e0d0a');
INSERT INTO public.frames VALUES ('0dc7b983-8336-4a37-9767-5023c1ae6c68', 1, 1799110737506, 1, '\x3c3f786d6c2076657273696f6e3d22312e302220656e636f64696e673d2247424b223f3e0d0a3c546573744974656d3e0d0a3c54657374436f64653e3235353c2f54657374436f64653e0d0a3c526573756c744e756d3e313c2f526573756c744e756d3e0d0a3c54657374436f6e746578743e0ac7ebd1a1d4f1b2e2cad4cfee28c4acc8cfd6b53d30293a200a3c2f54657374436f6e746578743e0d0a3c2f546573744974656d3e0d0a');
INSERT INTO public.frames VALUES ('0dc7b983-8336-4a37-9767-5023c1ae6c68', 2, 1799110737506, 0, '\x3c3f786d6c2076657273696f6e3d22312e302220656e636f64696e673d2247424b223f3e0d0a3c546573744974656d3e0d0a3c54657374436f64653e33323531323c2f54657374436f64653e0d0a3c2f546573744974656d3e0d0a');
INSERT INTO public.frames VALUES ('0dc7b983-8336-4a37-9767-5023c1ae6c68', 3, 1799110737507, 1, '\x3c3f786d6c2076657273696f6e3d22312e302220656e636f64696e673d2247424b223f3e0d0a3c546573744974656d3e0d0a3c54657374436f64653e33323531323c2f54657374436f64653e0d0a3c546573744e616d653eb6c1c8a1b0e5bfa8d0c5cfa23c2f546573744e616d653e0d0a3c526573756c743e0d0a3c526573756c744974656d3e0d0a3c4e616d653e6d6163416464723c2f4e616d653e0d0a3c56616c75653e30323a30303a30313a30323a38633a61313c2f56616c75653e0d0a3c56616c75653e30363a30303a30313a30323a38633a61313c2f56616c75653e0d0a3c4465736372697074696f6e2f3e0d0a3c2f526573756c744974656d3e0d0a3c526573756c744974656d3e0d0a3c4e616d653e70726f644e6f3c2f4e616d653e0d0a3c56616c75653e4b30313032384341313c2f56616c75653e0d0a3c4465736372697074696f6e2f3e0d0a3c2f526573756c744974656d3e0d0a3c526573756c744974656d3e0d0a3c4e616d653e70726f64446174653c2f4e616d653e0d0a3c56616c75653e32303236303130313c2f56616c75653e0d0a3c4465736372697074696f6e2f3e0d0a3c2f526573756c744974656d3e0d0a3c526573756c744974656d3e0d0a3c4e616d653e6465764d6f64656c3c2f4e616d653e0d0a3c56616c75653e4b352d53494d203132372e302e312e323a33363030313c2f56616c75653e0d0a3c4465736372697074696f6e2f3e0d0a3c2f526573756c744974656d3e0d0a3c526573756c744974656d3e0d0a3c4e616d653e646576547970653c2f4e616d653e0d0a3c56616c75653e3078303c2f56616c75653e0d0a3c4465736372697074696f6e2f3e0d0a3c2f526573756c744974656d3e0d0a3c526573756c744974656d3e0d0a3c4e616d653e76657273696f6e3c2f4e616d653e0d0a3c56616c75653e312e303c2f56616c75653e0d0a3c4465736372697074696f6e2f3e0d0a3c2f526573756c744974656d3e0d0a3c2f526573756c743e0d0a3c2f546573744974656d3e0d0a');
INSERT INTO public.frames VALUES ('0dc7b983-8336-4a37-9767-5023c1ae6c68', 4, 1799110737507, 0, '\x3c3f786d6c2076657273696f6e3d22312e302220656e636f64696e673d2247424b223f3e0d0a3c546573744974656d3e0d0a3c54657374436f64653e3531333c2f54657374436f64653e0d0a3c2f546573744974656d3e0d0a');
INSERT INTO public.frames VALUES ('0dc7b983-8336-4a37-9767-5023c1ae6c68', 5, 1799110737631, 1, '\x3c3f786d6c2076657273696f6e3d22312e302220656e636f64696e673d2247424b223f3e0d0a3c546573744974656d3e0d0a3c54657374436f64653e3235353c2f54657374436f64653e0d0a3c526573756c744e756d3e313c2f526573756c744e756d3e0d0a3c54657374436f6e746578743e0ac7ebd1a1d4f1b2e2cad4cfee28c4acc8cfd6b53d30293a200a3c2f54657374436f6e746578743e0d0a3c2f546573744974656d3e0d0a');
INSERT INTO public.frames VALUES ('0dc7b983-8336-4a37-9767-5023c1ae6c68', 6, 1799110737633, 1, '\x3c3f786d6c2076657273696f6e3d22312e302220656e636f64696e673d2247424b223f3e0d0a3c546573744974656d3e0d0a3c54657374436f64653e3531333c2f54657374436f64653e0d0a3c546573744e616d653eb2e2cad4b1a8beafc1bf3c2f546573744e616d653e0d0a3c526573756c743e0d0a3c526573756c744974656d3e0d0a3c4e616d653eb2e2cad4bde1b9fb3c2f4e616d653e0d0a3c56616c75653e506173733c2f56616c75653e0d0a3c4465736372697074696f6e2f3e0d0a3c2f526573756c744974656d3e0d0a3c2f526573756c743e0d0a3c2f546573744974656d3e0d0a');
INSERT INTO public.frames VALUES ('0dc7b983-8336-4a37-9767-5023c1ae6c68', 7, 1799110737633, 0, '\x3c3f786d6c2076657273696f6e3d22312e302220656e636f64696e673d2247424b223f3e0d0a3c546573744974656d3e0d0a3c54657374436f64653e313032343c2f54657374436f64653e0d0a3c2f546573744974656d3e0d0a');
INSERT INTO public.frames VALUES ('0dc7b983-8336-4a37-9767-5023c1ae6c68', 8, 1799110737756, 1, '\x3c3f786d6c2076657273696f6e3d22312e302220656e636f64696e673d2247424b223f3e0d0a3c546573744974656d3e0d0a3c54657374436f64653e3235353c2f54657374436f64653e0d0a3c526573756c744e756d3e313c2f526573756c744e756d3e0d0a3c54657374436f6e746578743e0ac7ebd1a1d4f1b2e2cad4cfee28c4acc8cfd6b53d30293a200a3c2f54657374436f6e746578743e0d0a3c2f546573744974656d3e0d0a');
INSERT INTO public.frames VALUES ('0dc7b983-8336-4a37-9767-5023c1ae6c68', 9, 1799110737881, 1, '\x3c3f786d6c2076657273696f6e3d22312e302220656e636f64696e673d2247424b223f3e0d0a3c546573744974656d3e0d0a3c54657374436f64653e3235353c2f54657374436f64653e0d0a3c526573756c744e756d3e313c2f526573756c744e756d3e0d0a3c54657374436f6e746578743e0ac7ebd1a1d4f1b2e2cad4cfee28c4acc8cfd6b53d30293a200a3c2f54657374436f6e746578743e0d0a3c2f546573744974656d3e0d0a');
INSERT INTO public.frames VALUES ('0dc7b983-8336-4a37-9767-5023c1ae6c68', 10, 1799110738007, 1, '\x3c3f786d6c2076657273696f6e3d22312e302220656e636f64696e673d2247424b223f3e0d0a3c546573744974656d3e0d0a3c54657374436f64653e3235353c2f54657374436f64653e0d0a3c526573756c744e756d3e313c2f526573756c744e756d3e0d0a3c54657374436f6e746578743e0ac7ebd1a1d4f1b2e2cad4cfee28c4acc8cfd6b53d30293a200a3c2f54657374436f6e746578743e0d0a3c2f546573744974656d3e0d0a');
INSERT INTO public.frames VALUES ('0dc7b983-8336-4a37-9767-5023c1ae6c68', 11, 1799110738076, 1, '\x3c3f786d6c2076657273696f6e3d22312e302220656e636f64696e673d2247424b223f3e0d0a3c546573744974656d3e0d0a3c54657374436f64653e313032343c2f54657374436f64653e0d0a3c546573744e616d653eb2e2cad43438353c2f546573744e616d653e0d0a3c526573756c743e0d0a3c526573756c744974656d3e0d0a3c4e616d653eb2e2cad4bde1b9fb3c2f4e616d653e0d0a3c56616c75653e4661696c3c2f56616c75653e0d0a3c4465736372697074696f6e2f3e0d0a3c2f526573756c744974656d3e0d0a3c2f526573756c743e0d0a3c2f546573744974656d3e0d0a');
INSERT INTO public.frames VALUES ('0dc7b983-8336-4a37-9767-5023c1ae6c68', 12, 1799110738076, 0, '\x3c3f786d6c2076657273696f6e3d22312e302220656e636f64696e673d2247424b223f3e0d0a3c546573744974656d3e0d0a3c54657374436f64653e33323531333c2f54657374436f64653e0d0a3c2f546573744974656d3e0d0a');
INSERT INTO public.frames VALUES ('0dc7b983-8336-4a37-9767-5023c1ae6c68', 13, 1799110738101, 1, '\x3c3f786d6c2076657273696f6e3d22312e302220656e636f64696e673d2247424b223f3e0d0a3c546573744974656d3e0d0a3c54657374436f64653e33323531333c2f54657374436f64653e0d0a3c546573744e616d653eb6c1c8a1b2e2cad4bcc7c2bc3c2f546573744e616d653e0d0a3c526573756c743e0d0a3c526573756c744974656d3e0d0a3c4e616d653e313c2f4e616d653e0d0a3c56616c75653e5c7831425b313b33313b34306d2074657374636f64653a3078343030204b355f54455354434f44455f5253343835205c7831425b306d203c2f56616c75653e0d0a3c4465736372697074696f6e2f3e0d0a3c2f526573756c744974656d3e0d0a3c526573756c744974656d3e0d0a3c4e616d653e323c2f4e616d653e0d0a3c56616c75653ec9e8b1b85253343835b4f2bfaab3c9b9a62e3c2f56616c75653e0d0a3c4465736372697074696f6e2f3e0d0a3c2f526573756c744974656d3e0d0a3c526573756c744974656d3e0d0a3c4e616d653e333c2f4e616d653e0d0a3c56616c75653e5253343835b2e2cad4bfaacabc3c2f56616c75653e0d0a3c4465736372697074696f6e2f3e0d0a3c2f526573756c744974656d3e0d0a3c526573756c744974656d3e0d0a3c4e616d653e343c2f4e616d653e0d0a3c56616c75653e5253343835b7a2cbcdb3c9b9a63c2f56616c75653e0d0a3c4465736372697074696f6e2f3e0d0a3c2f526573756c744974656d3e0d0a3c526573756c744974656d3e0d0a3c4e616d653e353c2f4e616d653e0d0a3c56616c75653e73656c6563743a2074696d656f7574202877616974203173293c2f56616c75653e0d0a3c4465736372697074696f6e2f3e0d0a3c2f526573756c744974656d3e0d0a3c526573756c744974656d3e0d0a3c4e616d653e363c2f4e616d653e0d0a3c56616c75653e5253343835b7a2cbcdb3c9b9a63c2f56616c75653e0d0a3c4465736372697074696f6e2f3e0d0a3c2f526573756c744974656d3e0d0a3c526573756c744974656d3e0d0a3c4e616d653e373c2f4e616d653e0d0a3c56616c75653e73656c6563743a2074696d656f7574202877616974203173293c2f56616c75653e0d0a3c4465736372697074696f6e2f3e0d0a3c2f526573756c744974656d3e0d0a3c526573756c744974656d3e0d0a3c4e616d653e383c2f4e616d653e0d0a3c56616c75653e5253343835b7a2cbcdb3c9b9a63c2f56616c75653e0d0a3c4465736372697074696f6e2f3e0d0a3c2f526573756c744974656d3e0d0a3c526573756c744974656d3e0d0a3c4e616d653e393c2f4e616d653e0d0a3c56616c75653e73656c6563743a2074696d656f7574202877616974203173293c2f56616c75653e0d0a3c4465736372697074696f6e2f3e0d0a3c2f526573756c744974656d3e0d0a3c526573756c744974656d3e0d0a3c4e616d653e31303c2f4e616d653e0d0a3c56616c75653e5253343835b7a2cbcdb3c9b9a63c2f56616c75653e0d0a3c4465736372697074696f6e2f3e0d0a3c2f526573756c744974656d3e0d0a3c526573756c744974656d3e0d0a3c4e616d653e31313c2f4e616d653e0d0a3c56616c75653e73656c6563743a2074696d656f7574202877616974203173293c2f56616c75653e0d0a3c4465736372697074696f6e2f3e0d0a3c2f526573756c744974656d3e0d0a3c526573756c744974656d3e0d0a3c4e616d653e31323c2f4e616d653e0d0a3c56616c75653e5253343835b7a2cbcdb3c9b9a63c2f56616c75653e0d0a3c4465736372697074696f6e2f3e0d0a3c2f526573756c744974656d3e0d0a3c526573756c744974656d3e0d0a3c4e616d653e31333c2f4e616d653e0d0a3c56616c75653e73656c6563743a2074696d656f7574202877616974203173293c2f56616c75653e0d0a3c4465736372697074696f6e2f3e0d0a3c2f526573756c744974656d3e0d0a3c526573756c744974656d3e0d0a3c4e616d653e31343c2f4e616d653e0d0a3c56616c75653e5253343835b2e2cad4cdeab1cf3c2f56616c75653e0d0a3c4465736372697074696f6e2f3e0d0a3c2f526573756c744974656d3e0d0a3c526573756c744974656d3e0d0a3c4e616d653e31353c2f4e616d653e0d0a3c56616c75653eb2e2cad4d7dcbcc63a3c2f56616c75653e0d0a3c4465736372697074696f6e2f3e0d0a3c2f526573756c744974656d3e0d0a3c526573756c744974656d3e0d0a3c4e616d653e31363c2f4e616d653e0d0a3c56616c75653eb7a2cbcdb4edcef3b4cecafd203a20303c2f56616c75653e0d0a3c4465736372697074696f6e2f3e0d0a3c2f526573756c744974656d3e0d0a3c526573756c744974656d3e0d0a3c4e616d653e31373c2f4e616d653e0d0a3c56616c75653ebdd3cad5b4edcef3b4cecafd203a20353c2f56616c75653e0d0a3c4465736372697074696f6e2f3e0d0a3c2f526573756c744974656d3e0d0a3c2f526573756c743e0d0a3c2f546573744974656d3e0d0a');
INSERT INTO public.frames VALUES ('0dc7b983-8336-4a37-9767-5023c1ae6c68', 14, 1799110738101, 0, '\x3c3f786d6c2076657273696f6e3d22312e302220656e636f64696e673d2247424b223f3e0d0a3c546573744974656d3e0d0a3c54657374436f64653e313533363c2f54657374436f64653e0d0a3c2f546573744974656d3e0d0a');
INSERT INTO public.frames VALUES ('0dc7b983-8336-4a37-9767-5023c1ae6c68', 15, 1799110738132, 1, '\x3c3f786d6c2076657273696f6e3d22312e302220656e636f64696e673d2247424b223f3e0d0a3c546573744974656d3e0d0a3c54657374436f64653e3235353c2f54657374436f64653e0d0a3c526573756c744e756d3e313c2f526573756c744e756d3e0d0a3c54657374436f6e746578743e0ac7ebd1a1d4f1b2e2cad4cfee28c4acc8cfd6b53d30293a200a3c2f54657374436f6e746578743e0d0a3c2f546573744974656d3e0d0a');
INSERT INTO public.frames VALUES ('0dc7b983-8336-4a37-9767-5023c1ae6c68', 16, 1799110738253, 1, '\x3c3f786d6c2076657273696f6e3d22312e302220656e636f64696e673d2247424b223f3e0d0a3c546573744974656d3e0d0a3c54657374436f64653e313533363c2f54657374436f64653e0d0a3c546573744e616d653eb2e2cad4525443cab1d6d33c2f546573744e616d653e0d0a3c526573756c743e0d0a3c526573756c744974656d3e0d0a3c4e616d653eb2e2cad4bde1b9fb3c2f4e616d653e0d0a3c56616c75653e506173733c2f56616c75653e0d0a3c4465736372697074696f6e2f3e0d0a3c2f526573756c744974656d3e0d0a3c2f526573756c743e0d0a3c2f546573744974656d3e0d0a');


--
-- Data for Name: guard_events; Type: TABLE DATA; Schema: public; Owner: -
--



--
-- Data for Name: k5_schema; Type: TABLE DATA; Schema: public; Owner: -
--

INSERT INTO public.k5_schema VALUES (7);


--
-- Data for Name: line_events; Type: TABLE DATA; Schema: public; Owner: -
--



--
-- Data for Name: runs; Type: TABLE DATA; Schema: public; Owner: -
--

INSERT INTO public.runs VALUES ('0156219c-a816-4583-8d8d-1396fefc02bd', 'st1', 'op7', '1', '127.0.1.1', 36001, '02:00:01:01:8c:a1', '06:00:01:01:8c:a1', 'K01018CA1', '20260101', 'K5-SIM 127.0.1.1:36001', '0x0', '1.0', NULL, 'K01018CA1', 'command-line', '35cb31381213bdac0476054307867ac5d51a8e571f13ca6ffa27210b275e4f7f', '513,1024,1536', 1799110737506, 1799110738085, 'pass', NULL, NULL, NULL, 'production', 735);
INSERT INTO public.runs VALUES ('0dc7b983-8336-4a37-9767-5023c1ae6c68', 'st1', 'op7', '2', '127.0.1.2', 36001, '02:00:01:02:8c:a1', '06:00:01:02:8c:a1', 'K01028CA1', '20260101', 'K5-SIM 127.0.1.2:36001', '0x0', '1.0', NULL, 'K01028CA1', 'command-line', '35cb31381213bdac0476054307867ac5d51a8e571f13ca6ffa27210b275e4f7f', '513,1024,1536', 1799110737506, 1799110738253, 'fail', 'test.failed', '1024 rs485: the board reported Fail', NULL, 'production', 737);


--
-- Data for Name: station_status; Type: TABLE DATA; Schema: public; Owner: -
--

INSERT INTO public.station_status VALUES ('st1', NULL, '1.0', '["command-line"]', 0, 0, 0, 2, 2, 0, NULL, NULL, NULL, '[]', 1799110738265, 1799110738266);


--
-- Data for Name: stations; Type: TABLE DATA; Schema: public; Owner: -
--

INSERT INTO public.stations VALUES ('st1', 1799110737508, 1799110738254);


--
-- Name: agg_board_causes agg_board_causes_pkey; Type: CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.agg_board_causes
    ADD CONSTRAINT agg_board_causes_pkey PRIMARY KEY (board_key, code, reason);


--
-- Name: agg_boards agg_boards_pkey; Type: CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.agg_boards
    ADD CONSTRAINT agg_boards_pkey PRIMARY KEY (board_key);


--
-- Name: agg_causes agg_causes_pkey; Type: CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.agg_causes
    ADD CONSTRAINT agg_causes_pkey PRIMARY KEY (hour_ms, station, line, plan_name, model, code, reason);


--
-- Name: agg_durations agg_durations_pkey; Type: CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.agg_durations
    ADD CONSTRAINT agg_durations_pkey PRIMARY KEY (hour_ms, station, line, plan_name, model, code, bucket);


--
-- Name: agg_hours agg_hours_pkey; Type: CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.agg_hours
    ADD CONSTRAINT agg_hours_pkey PRIMARY KEY (hour_ms, station, line, plan_name, model, operator_id);


--
-- Name: agg_reasons agg_reasons_pkey; Type: CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.agg_reasons
    ADD CONSTRAINT agg_reasons_pkey PRIMARY KEY (hour_ms, station, line, plan_name, model, code, reason);


--
-- Name: agg_tests agg_tests_pkey; Type: CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.agg_tests
    ADD CONSTRAINT agg_tests_pkey PRIMARY KEY (hour_ms, station, line, plan_name, model, code);


--
-- Name: attempts attempts_pkey; Type: CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.attempts
    ADD CONSTRAINT attempts_pkey PRIMARY KEY (run_id, "position", attempt);


--
-- Name: frames frames_pkey; Type: CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.frames
    ADD CONSTRAINT frames_pkey PRIMARY KEY (run_id, seq);


--
-- Name: guard_events guard_events_pkey; Type: CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.guard_events
    ADD CONSTRAINT guard_events_pkey PRIMARY KEY (event_id);


--
-- Name: line_events line_events_pkey; Type: CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.line_events
    ADD CONSTRAINT line_events_pkey PRIMARY KEY (event_id);


--
-- Name: runs runs_pkey; Type: CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.runs
    ADD CONSTRAINT runs_pkey PRIMARY KEY (run_id);


--
-- Name: station_status station_status_pkey; Type: CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.station_status
    ADD CONSTRAINT station_status_pkey PRIMARY KEY (station);


--
-- Name: stations stations_pkey; Type: CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.stations
    ADD CONSTRAINT stations_pkey PRIMARY KEY (name);


--
-- Name: attempts_by_code; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX attempts_by_code ON public.attempts USING btree (code, outcome);


--
-- Name: guard_events_by_slot; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX guard_events_by_slot ON public.guard_events USING btree (station, slot, time_ms);


--
-- Name: guard_events_by_time; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX guard_events_by_time ON public.guard_events USING btree (time_ms);


--
-- Name: line_events_by_time; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX line_events_by_time ON public.line_events USING btree (time_ms);


--
-- Name: runs_by_board; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX runs_by_board ON public.runs USING btree (board_key, start_ms);


--
-- Name: runs_by_mac; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX runs_by_mac ON public.runs USING btree (mac);


--
-- Name: runs_by_mac2; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX runs_by_mac2 ON public.runs USING btree (mac2);


--
-- Name: runs_by_prod_no; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX runs_by_prod_no ON public.runs USING btree (prod_no);


--
-- Name: runs_by_start; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX runs_by_start ON public.runs USING btree (start_ms);


--
-- Name: runs_open; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX runs_open ON public.runs USING btree (station) WHERE (outcome = 'running'::text);


--
-- Name: attempts attempts_run_id_fkey; Type: FK CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.attempts
    ADD CONSTRAINT attempts_run_id_fkey FOREIGN KEY (run_id) REFERENCES public.runs(run_id);


--
-- Name: frames frames_run_id_fkey; Type: FK CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.frames
    ADD CONSTRAINT frames_run_id_fkey FOREIGN KEY (run_id) REFERENCES public.runs(run_id);


--
-- Name: guard_events guard_events_station_fkey; Type: FK CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.guard_events
    ADD CONSTRAINT guard_events_station_fkey FOREIGN KEY (station) REFERENCES public.stations(name);


--
-- Name: line_events line_events_station_fkey; Type: FK CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.line_events
    ADD CONSTRAINT line_events_station_fkey FOREIGN KEY (station) REFERENCES public.stations(name);


--
-- Name: runs runs_station_fkey; Type: FK CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.runs
    ADD CONSTRAINT runs_station_fkey FOREIGN KEY (station) REFERENCES public.stations(name);


--
-- PostgreSQL database dump complete
--


