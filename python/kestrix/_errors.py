"""Errors of the native module, said in English for kestrix's users.

The native estimators report failures in their own words (some in Japanese,
some naming the LAPACK routine or the internal step that failed). kestrix
raises instead an error of the same type that says what went wrong in the
user's terms and what to try.
"""
import contextlib
import re

__all__ = ["native_errors", "TOO_LARGE"]

TOO_LARGE = ("X or y hold values too large for double-precision arithmetic (their squares "
             "overflow). Scale the features, e.g. with sklearn.preprocessing.StandardScaler.")

_SINGULAR = ("the least-squares problem is singular: features are collinear or constant, or "
             "there are fewer samples than coefficients. Remove the redundant features, or use "
             "a solver that handles any rank (mode='svd').")

# (pattern of the native message, English explanation); the first match wins.
_TRANSLATIONS = [
    (r"not finite", TOO_LARGE),
    (r"Cholesky 分解に失敗しました|上三角系の解法に失敗しました|QR 分解に失敗しました"
     r"|Q\^T \* Y の計算に失敗しました|線形方程式の解法に失敗しました|rank deficient"
     r"|singular", _SINGULAR),
    (r"Cholesky factorization failed|Solving linear system failed",
     "the regularised linear system could not be solved: the penalty is negligible next to "
     "the scale of X, or X holds values too large to square. Increase the penalty or scale "
     "the features."),
    (r"SVD に失敗しました|Eigenvalue computation failed|Eigen decomposition failed",
     "an eigenvalue or singular value computation did not converge, usually because X holds "
     "extreme values. Scale the features."),
    (r"X の次元が不正です|入力サイズが次元と一致しません|size does not match|holds fewer than",
     "X and y do not have matching, non-empty shapes."),
    (r"特徴量の次元が学習済みモデルと一致しません|Feature dimension does not match",
     "X does not have the number of features the model was fitted with."),
    (r"too large|too many|below 2\^31|does not fit in memory|overflows",
     "the data are too large for this estimator's 32-bit BLAS and LAPACK sizes. Fit on fewer "
     "samples or features."),
]


def _english(message):
    for pattern, text in _TRANSLATIONS:
        if re.search(pattern, message):
            return text
    # Anything else: the message without the native function names it starts with.
    return re.sub(r"^(\w+(::|\.))*\w+: ", "", message)


@contextlib.contextmanager
def native_errors(estimator, action="fit"):
    """Re-raises a native ValueError or RuntimeError from the block in English,
    naming the estimator and the action, with the same exception type."""
    try:
        yield
    except (ValueError, RuntimeError) as err:
        if type(err) not in (ValueError, RuntimeError):
            raise  # scikit-learn's own subclasses are already meant for users
        raise type(err)(
            f"{type(estimator).__name__}.{action} failed: {_english(str(err))}") from None
