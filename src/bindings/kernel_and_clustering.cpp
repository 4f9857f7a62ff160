// The SVM, PCA and k-means, in their own translation unit (see linear_family.cpp).

#include "bindings/kmeans.hpp"
#include "bindings/pca.hpp"
#include "bindings/registration.hpp"
#include "bindings/svm_classification.hpp"

namespace kestrix::bindings {

void bind_kernel_and_clustering(py::module_& m) {
    bind_svm_classification(m);  // 18    SVMClassification
    bind_pca(m);                 // 19    PCA
    bind_kmeans(m);              // 20-21 KMeansAlgorithm, KMeans
}

}  // namespace kestrix::bindings
