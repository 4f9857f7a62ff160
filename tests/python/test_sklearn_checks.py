"""scikit-learn's own estimator checks over every kestrix estimator. The only
exclusions are the ones kestrix.EXPECTED_FAILED_CHECKS declares."""
from sklearn.utils.estimator_checks import parametrize_with_checks

import kestrix

ESTIMATORS = [
    kestrix.LinearRegression(),
    kestrix.Ridge(),
    kestrix.Lasso(),
    kestrix.ElasticNet(),
    kestrix.LogisticRegression(),
    kestrix.SVC(),
    kestrix.DecisionTreeClassifier(),
    # Fewer trees than the default keep the suite quick; the checks are the same.
    kestrix.RandomForestClassifier(n_estimators=10),
    kestrix.KMeans(),
    kestrix.PCA(),
    kestrix.PCA(svd_solver="randomized", random_state=0),
]


def expected_failures(estimator):
    return kestrix.EXPECTED_FAILED_CHECKS.get(type(estimator).__name__, {})


@parametrize_with_checks(ESTIMATORS, expected_failed_checks=expected_failures)
def test_scikit_learn_checks(estimator, check):
    check(estimator)
