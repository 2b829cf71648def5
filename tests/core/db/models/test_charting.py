"""Chart summaries of the library database."""
import datetime as dt

import numpy as np

from quor_lumbrel.core.db.models import ChartSubmission


def test_summary_reads_back_as_stored_json_with_local_creation_time(session):
    summary = {"age": [["0-10", "10-20"], [np.int64(3), 4]], "score": [[0.5], [float("nan")]]}
    before = dt.datetime.now()
    session.add(ChartSubmission(hash="abc", summary=summary))
    session.commit()
    session.expire_all()
    row = session.query(ChartSubmission).filter_by(hash="abc").one()
    assert row.summary == {"age": [["0-10", "10-20"], [3, 4]], "score": [[0.5], ["nan"]]}
    assert isinstance(row.id, int) and row.created.tzinfo is None
    assert abs((row.created - before).total_seconds()) < 60
