"""TensorFlow data states, checked in one fresh interpreter."""
import textwrap


def test_tensorflow_states(run_fresh):
    proc = run_fresh(textwrap.dedent("""
        import numpy as np, tensorflow as tf
        from quor_lumbrel.engine.entities.scanner import DataStateFactory
        from quor_lumbrel.engine.entities.scanner import datastate_objects as d

        def make(value, **kw):
            return DataStateFactory.create_datastate(line_no=1, value=value, **kw)

        t = make(tf.constant(np.arange(10.0).reshape(5, 2)))
        assert type(t) is d.TensorflowTensorState
        names = ["tensor_DataStateType.GENERIC_col1", "tensor_DataStateType.GENERIC_col2"]
        assert t.features == names and len(t) == 5
        assert list(t.dataframe.columns) == names and t.dataframe.iloc[4, 1] == 9.0
        assert make(tf.constant(np.ones(5))).features == ["tensor_DataStateType.GENERIC_col1"]
        assert make(tf.constant(np.ones(5)), datastate_type="labels").features == ["tensor_DataStateType.LABELS_col1"]

        spec = tf.TensorSpec(shape=(None, 3), dtype=tf.float32)
        @tf.function(input_signature=[spec])
        def probe(x):
            s = make(x)
            assert s.features == ["tensor_DataStateType.GENERIC_col1", "tensor_DataStateType.GENERIC_col2",
                                  "tensor_DataStateType.GENERIC_col3"] and len(s) == 0
            return x
        probe(tf.ones((2, 3)))

        single = make(tf.data.Dataset.from_tensor_slices(np.arange(12.0).reshape(6, 2)), datastate_type="labels")
        assert type(single) is d.TensorflowDatasetState and not single.is_lazy
        assert single.features == ["tensorflow_dataset_DataStateType.LABELS_col1"] and len(single) == 6
        frame = single.dataframe
        assert list(frame.columns) == ["col_0", "col_1"] and frame.shape == (6, 2) and frame.iloc[5, 1] == 11.0

        keyed = make(tf.data.Dataset.from_tensor_slices({"b": [1, 2], "a": [3, 4]}))
        assert keyed.features == ["b", "a"] and keyed.dataframe.values.tolist() == [[1, 3], [2, 4]]

        pair = make(tf.data.Dataset.from_tensor_slices((np.ones((3, 2)), np.zeros(3))))
        assert pair.features == ["tensorflow_dataset_DataStateType.GENERIC_col1",
                                 "tensorflow_dataset_DataStateType.GENERIC_col2"]
        assert pair.dataframe.shape == (3, 3)

        ragged = make(tf.data.Dataset.from_tensor_slices(tf.ragged.constant([[1], [2, 3]])))
        assert ragged.features == []
        print("ok")
    """))
    assert proc.stdout.strip().endswith("ok")
