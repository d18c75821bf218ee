/*
 * Trains a small network on in-memory tables with LibTorch, lowers its learning rate on a plateau
 * and reports its parameters. The trainer moves all parameters into one flat tensor when it is
 * built; from then on a batch runs through zeroed gradients, forward pass, loss, backward pass and
 * an update written out here. The torch optimiser object serves as the holder of the options: the
 * schedule changes the rate in it, and the next update reads it from there. Keeping and restoring
 * weights copies values in place, so the flat storage stays the one the network uses.
 */
#include "network/priming_torch.h"

#include <sstream>

#include <ATen/ops/add_cpu_dispatch.h>
#include <ATen/ops/addcdiv_cpu_dispatch.h>
#include <ATen/ops/addcmul_cpu_dispatch.h>
#include <ATen/ops/div_cpu_dispatch.h>
#include <ATen/ops/mul_cpu_dispatch.h>
#include <ATen/ops/sqrt_cpu_dispatch.h>

#include <c10/util/Flags.h>

#include <cmath>

#include "frame/errors.h"
#include "network/network_torch.h"
#include "network/torch_error.h"

// The size LibTorch gives its pool of worker threads (pthreadpool) when it
// first makes it; 0 means one worker per processor.
C10_DECLARE_int(pthreadpool_size);

namespace vgf::priming_torch {

// The optimiser is held by reference and has to outlive the schedule.
ReduceLROnPlateau::ReduceLROnPlateau(torch::optim::Optimizer& optimizer, double factor, int64_t patience,
                                     double threshold, int64_t cooldown, double min_lr, double eps)
    : optimizer_(optimizer),
      factor_(factor),
      patience_(patience),
      threshold_(threshold),
      cooldown_(cooldown),
      min_lr_(min_lr),
      eps_(eps) {
    if (factor >= 1.0) throw ValueError("Factor should be < 1.0.");
}

// With patience 2 and the metrics 10, 10, 10, 10, the first beats the initial infinity, the next
// two bring the count to 1 and 2, and the fourth makes it 3 > 2 and lowers the rate. A NaN metric
// compares false and so counts as a bad step.
void ReduceLROnPlateau::step(double metric) {
    // Better: below the best by more than the relative threshold.
    if (metric < best_ * (1.0 - threshold_)) {
        best_ = metric;
        num_bad_epochs_ = 0;
    } else {
        ++num_bad_epochs_;
    }
    // Comes after the counting and before the patience test: bad steps during a cooldown are wiped
    // and cannot lower the rate again. Good steps use up the cooldown too.
    if (cooldown_counter_ > 0) {
        --cooldown_counter_;
        num_bad_epochs_ = 0;
    }
    if (num_bad_epochs_ > patience_) {
        for (auto& group : optimizer_.param_groups()) {
            const double old_lr = group.options().get_lr();
            const double new_lr = std::max(old_lr * factor_, min_lr_);
            // A drop of eps or less is skipped, yet the count and the cooldown start over as after
            // a real one.
            if (old_lr - new_lr > eps_) group.options().set_lr(new_lr);
        }
        cooldown_counter_ = cooldown_;
        num_bad_epochs_ = 0;
    }
}

std::optional<double> get_lr(torch::optim::Optimizer& optimizer) {
    if (optimizer.param_groups().empty()) return std::nullopt;
    return optimizer.param_groups().front().options().get_lr();
}

void set_lr(torch::optim::Optimizer& optimizer, double lr) {
    for (auto& group : optimizer.param_groups()) group.options().set_lr(lr);
}

StateDict state_dict(const torch::nn::Module& module) {
    torch::NoGradGuard no_grad;
    StateDict state;
    // detach() alone would still share memory with the live parameter; clone() makes the copy
    // independent.
    for (const auto& p : module.named_parameters(true)) state.emplace_back(p.key(), p.value().detach().clone());
    for (const auto& b : module.named_buffers(true)) state.emplace_back(b.key(), b.value().detach().clone());
    return state;
}

// Values are written into the existing tensors, so whoever holds them, such as an optimiser, sees
// the loaded ones. Entries are handled one by one: when one is refused, those before it are
// already loaded. Tensors of the module that the state does not name keep their values.
void load_state_dict(torch::nn::Module& module, const StateDict& state) {
    torch::NoGradGuard no_grad;
    auto params = module.named_parameters(true);
    auto buffers = module.named_buffers(true);
    for (const auto& [name, value] : state) {
        torch::Tensor* target = params.find(name);
        if (!target) target = buffers.find(name);
        if (!target) throw ValueError("the state holds " + name + ", which the module lacks");
        // copy_ broadcasts, so without this test a [1] tensor would silently fill a larger one.
        if (target->sizes() != value.sizes())
            throw ValueError("the state's " + name + " has another shape than the module's");
        target->copy_(value);
    }
}

namespace {

// from_blob only borrows the table's memory, and the table ends with the constructor call; the
// clone is what the trainer keeps. `values` has to hold rows x cols floats, row by row.
torch::Tensor table_tensor(network::TrainerTable& t) {
    return torch::from_blob(t.values.data(), {t.rows, t.cols}, torch::TensorOptions().dtype(torch::kFloat32))
        .clone();
}

// Its methods pass LibTorch's errors on without their backtrace.
class TorchTrainer final : public network::NetworkTrainer {
public:
    TorchTrainer(const NetworkLayout& layout, const network::TrainerSettings& s, network::TrainerTable train,
                 network::TrainerTable val)
        : net_(to_sequential(layout)) {
        // The network has to be float32 before share_storage, which lays the parameters out in
        // float32 tensors.
        net_->to(torch::kFloat32);
        train_ = table_tensor(train);
        val_ = table_tensor(val);
        // The last column holds the label: with 3 columns, 0 and 1 are inputs and 2 is the label.
        // narrow and select give views, so the table is not copied again.
        const int64_t attrs = train_.size(1) - 1;
        train_x_ = train_.narrow(1, 0, attrs);
        train_y_ = train_.select(1, attrs);
        val_x_ = val_.narrow(1, 0, val_.size(1) - 1);
        outputs_ = layout.out_features();
        if (s.sgd)
            optimizer_ = std::make_unique<torch::optim::SGD>(net_->parameters(), torch::optim::SGDOptions(s.lr));
        else
            optimizer_ = std::make_unique<torch::optim::Adam>(net_->parameters(), torch::optim::AdamOptions(s.lr));
        scheduler_ = std::make_unique<ReduceLROnPlateau>(*optimizer_, s.plateau_factor, s.plateau_patience);
        sgd_ = s.sgd;
        share_storage();
    }

    float train_step(const std::vector<int64_t>& rows) override {
        return network::torch_call([&] { return step(rows); });
    }

    // Belongs to train_step alone; train_steps returns its counts in its result and leaves this
    // one as it was.
    int64_t last_step_correct() const override { return last_correct_; }

    Steps train_steps(const std::vector<int64_t>& rows, int64_t batch_rows, bool count_correct) override {
        return network::torch_call([&] { return steps(rows, batch_rows, count_correct); });
    }

    std::vector<int64_t> predict(bool validation) override {
        return network::torch_call([&] { return predicted(validation); });
    }

    void scheduler_step(double metric) override { scheduler_->step(metric); }

    // The dereference holds because the optimiser is built from a parameter list, which always
    // makes one group.
    double lr() const override { return *get_lr(*optimizer_); }

    void keep_best() override {
        network::torch_call([&] { best_ = state_dict(*net_); });
    }
    void restore_best() override {
        network::torch_call([&] {
            // Does nothing before the first keep_best. Only the weights go back: Adam's averages,
            // its step count and the learning rate stay where training left them.
            if (!best_.empty()) load_state_dict(*net_, best_);
        });
    }

    NetworkLayout layout() const override {
        return network::torch_call([&] { return from_sequential(net_); });
    }

private:
    float step(const std::vector<int64_t>& rows) {
        net_->train();
        const torch::Tensor index =
            torch::from_blob(const_cast<int64_t*>(rows.data()), {static_cast<int64_t>(rows.size())},
                             torch::TensorOptions().dtype(torch::kInt64))
                .clone();
        const torch::Tensor inputs = train_x_.index_select(0, index);
        // The table holds labels as floats, while class indices have to be int64. The column shape
        // [n, 1] matches the output of a one-output network, as its loss requires; cross_entropy
        // takes the flat list instead.
        const torch::Tensor labels = train_y_.index_select(0, index).to(torch::kInt64).reshape({-1, 1});
        const torch::Tensor targets = outputs_ == 1 ? labels.to(torch::kFloat32) : labels.flatten();
        std::vector<float> loss;
        const torch::Tensor outputs = optimise(inputs, targets, loss);
        last_correct_ = correct(outputs, labels.data_ptr<int64_t>(), labels.numel());
        return loss.front();
    }

    // train_step on each batch, with the batches' rows, labels and targets
    // gathered a stretch of batches at a time.
    Steps steps(const std::vector<int64_t>& rows, int64_t batch_rows, bool count_correct) {
        Steps out;
        // Also keeps the divisions below from dividing by zero.
        if (batch_rows <= 0) return out;
        // A remainder shorter than a batch is left out: 23 rows in batches of 5 make 4 batches,
        // and the last 3 rows are not used.
        const int64_t batches = static_cast<int64_t>(rows.size()) / batch_rows;
        out.losses.reserve(static_cast<size_t>(batches));
        if (count_correct) out.correct.reserve(static_cast<size_t>(batches));
        net_->train();
        const bool one_output = outputs_ == 1;
        // A few megabytes of gathered rows at a time.
        const int64_t per_stretch = std::max<int64_t>(1, (int64_t{1} << 20) / (batch_rows * (train_x_.size(1) + 1)));
        // A stretch holds up to 2^20 values. Batches of 5 rows with 7 attributes and a label take
        // 40 each, so 26214 fit; batches of 256 rows with 2300 attributes take 589056, so one
        // does. A batch above the limit still gets a stretch of its own.
        for (int64_t first = 0; first < batches; first += per_stretch) {
            const int64_t count = std::min(per_stretch, batches - first);
            // No clone is needed here: `rows` outlives the index, which is only read.
            const torch::Tensor index =
                torch::from_blob(const_cast<int64_t*>(rows.data()) + first * batch_rows, {count * batch_rows},
                                 torch::TensorOptions().dtype(torch::kInt64));
            const torch::Tensor inputs = train_x_.index_select(0, index);
            const torch::Tensor labels = train_y_.index_select(0, index).to(torch::kInt64);
            const torch::Tensor targets = one_output ? labels.to(torch::kFloat32).reshape({-1, 1}) : labels;
            // Points into `labels`, so it is valid for this stretch only; batch b starts at b *
            // batch_rows.
            const int64_t* label = labels.data_ptr<int64_t>();
            for (int64_t b = 0; b < count; ++b) {
                const int64_t at = b * batch_rows;
                const torch::Tensor outputs = optimise(inputs.narrow(0, at, batch_rows),
                                                       targets.narrow(0, at, batch_rows), out.losses);
                if (count_correct) out.correct.push_back(correct(outputs, label + at, batch_rows));
            }
        }
        return out;
    }

    // One optimiser step on a batch; appends its loss, returns the outputs
    // from before the step.
    torch::Tensor optimise(const torch::Tensor& inputs, const torch::Tensor& targets, std::vector<float>& losses) {
        // backward() adds to gradients that exist already. Once the gradients are views of this
        // tensor, clearing it clears them all.
        grads_.zero_();
        torch::Tensor outputs = net_->forward(inputs);
        const torch::Tensor loss = outputs.size(1) == 1 ? torch::binary_cross_entropy_with_logits(outputs, targets)
                                                        : torch::nn::functional::cross_entropy(outputs, targets);
        loss.backward();
        optimiser_step();
        losses.push_back(*loss.data_ptr<float>());
        return outputs;
    }

    // The parameters and their gradients become views of one tensor each, so
    // that the optimiser's element-wise step runs once over all of them.
    void share_storage() {
        torch::NoGradGuard no_grad;
        // These handles refer to the module's own parameters, so set_data below redirects the
        // network itself.
        std::vector<torch::Tensor> params = net_->parameters();
        int64_t total = 0;
        for (const torch::Tensor& p : params) total += p.numel();
        const auto options = torch::TensorOptions().dtype(torch::kFloat32);
        weights_ = torch::empty({total}, options);
        grads_ = torch::zeros({total}, options);
        exp_avg_ = torch::zeros({total}, options);
        exp_avg_sq_ = torch::zeros({total}, options);
        int64_t at = 0;
        for (torch::Tensor& p : params) {
            // Slices follow each other without gaps: a weight of shape [3, 2] takes elements 0 to
            // 5 and its bias of 3 takes 6 to 8.
            torch::Tensor view = weights_.narrow(0, at, p.numel()).view(p.sizes());
            // Has to come before set_data, while p still refers to the initial values.
            view.copy_(p);
            p.set_data(view);
            // The first backward pass hands over its gradients (as LibTorch's
            // own loop has them); they move into these views then.
            grad_views_.push_back(grads_.narrow(0, at, p.numel()).view(p.sizes()));
            at += p.numel();
        }
        params_ = std::move(params);
    }

    // Wraps a number as a double tensor without dimensions, marked as a plain number so that it
    // does not widen the float32 tensors it is combined with.
    static torch::Tensor wrapped(double value) {
        torch::Tensor t = c10::scalar_to_tensor(value);
        t.unsafeGetTensorImpl()->set_wrapped_number(true);
        return t;
    }

    // torch::optim's Adam or SGD step (no momentum, no weight decay) with the
    // same kernels in the same order, over the shared storage at once.
    void optimiser_step() {
        for (size_t i = 0; i < params_.size(); ++i) {
            // A gradient the backward pass put elsewhere is moved in.
            const torch::Tensor& g = params_[i].grad();
            // True for each parameter after the first backward pass; later passes add into the
            // views directly. A parameter without a gradient is passed over, and its slice stays
            // zero.
            if (g.defined() && !g.is_same(grad_views_[i])) {
                torch::NoGradGuard no_grad;
                grad_views_[i].copy_(g);
                params_[i].mutable_grad() = grad_views_[i];
            }
        }
        // Keeps the update itself from being recorded for differentiation.
        at::AutoDispatchBelowADInplaceOrView below_autograd;
        // Read anew at each step, so that a rate changed by the schedule counts from the next
        // batch on.
        auto& group = optimizer_->param_groups().front();
        if (sgd_) {
            at::cpu::add_(weights_, grads_, -1 * group.options().get_lr());
            return;
        }
        const auto& options = static_cast<const torch::optim::AdamOptions&>(group.options());
        const double beta1 = std::get<0>(options.betas());
        const double beta2 = std::get<1>(options.betas());
        // Counted before the powers are taken: at step 0 both corrections would be 0 and the
        // divisions below would fail. At step 1 with beta1 = 0.9 the first one is 0.1.
        ++adam_steps_;
        const double bias_correction1 = 1 - std::pow(beta1, adam_steps_);
        const double bias_correction2 = 1 - std::pow(beta2, adam_steps_);
        at::cpu::add_(at::cpu::mul_(exp_avg_, wrapped(beta1)), grads_, 1 - beta1);
        at::cpu::addcmul_(at::cpu::mul_(exp_avg_sq_, wrapped(beta2)), grads_, grads_, 1 - beta2);
        // A new tensor, because exp_avg_sq_ has to carry over to the next step; the two calls
        // after it may then work in place.
        torch::Tensor denom = at::cpu::sqrt(exp_avg_sq_);
        at::cpu::div_(denom, wrapped(std::sqrt(bias_correction2)));
        at::cpu::add_(denom, wrapped(options.eps()), 1);
        const double step_size = options.lr() / bias_correction1;
        // First step with rate 0.05, gradient 2 and betas 0.9 and 0.999: the averages are 0.2 and
        // 0.004, denom is about 2, step_size is 0.5, and the weight moves by -0.5 * 0.2 / 2 =
        // -0.05. Regrouping these operations would change the rounding and so the trained bits.
        at::cpu::addcdiv_(weights_, exp_avg_, denom, -step_size);
    }

    // Rows whose predicted class (output >= 0 for one output, else the first
    // largest output) is the label.
    static int64_t correct(const torch::Tensor& outputs, const int64_t* labels, int64_t rows) {
        torch::NoGradGuard no_grad;
        // An output of 0 stands for a probability of one half and counts as class 1. contiguous()
        // makes the walk by raw pointer below valid.
        const torch::Tensor preds =
            (outputs.size(1) == 1 ? (outputs >= 0) : std::get<1>(outputs.max(1))).to(torch::kInt64).contiguous();
        const int64_t* p = preds.data_ptr<int64_t>();
        int64_t n = 0;
        for (int64_t i = 0; i < rows; ++i) n += p[i] == labels[i] ? 1 : 0;
        return n;
    }

    // Runs the whole table through the network at once and gives one class per row, in table
    // order, by the same rule as correct().
    std::vector<int64_t> predicted(bool validation) {
        torch::NoGradGuard no_grad;
        const torch::Tensor out = net_->forward(validation ? val_x_ : train_x_);
        torch::Tensor preds = out.size(1) == 1 ? (out >= 0).flatten() : std::get<1>(out.max(1));
        preds = preds.to(torch::kInt64).contiguous();
        const int64_t* p = preds.data_ptr<int64_t>();
        return std::vector<int64_t>(p, p + preds.numel());
    }

    torch::nn::Sequential net_;
    torch::Tensor train_, val_, train_x_, train_y_, val_x_;
    // The schedule refers to the optimiser, so it is declared after it and destroyed first.
    std::unique_ptr<torch::optim::Optimizer> optimizer_;
    std::unique_ptr<ReduceLROnPlateau> scheduler_;
    StateDict best_;
    int64_t last_correct_ = 0;
    int64_t outputs_ = 0;
    bool sgd_ = false;
    // grad_views_[i] is the slice of grads_ that belongs to params_[i].
    std::vector<torch::Tensor> params_, grad_views_;
    torch::Tensor weights_, grads_, exp_avg_, exp_avg_sq_;  // every parameter, in parameter order
    // Updates made so far, for Adam's bias corrections; SGD leaves it at 0.
    int64_t adam_steps_ = 0;
};

}  // namespace

std::unique_ptr<network::NetworkTrainer> make_trainer(const NetworkLayout& layout,
                                                      const network::TrainerSettings& settings,
                                                      network::TrainerTable train, network::TrainerTable val) {
    // Batches of a few dozen rows: the intra-op thread pool only adds hand-over
    // costs (a priming run takes several times longer with it).
    //
    // set_num_threads also sizes LibTorch's other pool (pthreadpool), making it
    // first at its default size, one worker per processor. That pool does not
    // check its thread starts: when one fails (no address space left for a
    // stack), it waits forever for the worker that never came. Made with one
    // worker, it starts no thread.
    static const bool pool_of_one = (FLAGS_pthreadpool_size = 1, true);
    (void)pool_of_one;
    return network::torch_call([&]() -> std::unique_ptr<network::NetworkTrainer> {
        // Has to follow the setting of the flag above, since this call is what makes the pool.
        torch::set_num_threads(1);
        return std::make_unique<TorchTrainer>(layout, settings, std::move(train), std::move(val));
    });
}

// Frozen parameters are left out of the count and both lists, so the two lists stay in step with
// each other.
network::ParameterReport parameter_report(const torch::nn::Module& module) {
    network::ParameterReport r;
    int64_t whole = 0;
    for (const torch::Tensor& p : module.parameters(true)) {
        if (!p.requires_grad()) continue;
        // One parameter without dimensions is enough to mark the count as real; it still adds 1 to
        // the sum.
        if (p.dim() == 0) r.count_is_real = true;
        whole += p.numel();
        std::ostringstream shape, tensor;
        shape << p.sizes();
        tensor << p;
        r.shapes.push_back(shape.str());
        r.tensors.push_back(tensor.str());
    }
    r.count = static_cast<double>(whole);
    return r;
}

}  // namespace vgf::priming_torch
