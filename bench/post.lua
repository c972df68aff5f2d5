-- wrk's request for every load run: the worked example posted as the form
-- posts it. WRK_BODY and WRK_TYPE, when set, give another body and type.
wrk.method = "POST"
wrk.body = os.getenv("WRK_BODY") or "name=Ann+Smith"
wrk.headers["Content-Type"] = os.getenv("WRK_TYPE") or "application/x-www-form-urlencoded"
